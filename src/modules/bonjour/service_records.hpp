#pragma once
// The records of one announced service and the answers they give, without
// I/O: what a responder sends for a query that arrived on one interface.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "modules/bonjour/dns_message.hpp"

namespace wendrift::modules::bonjour {

inline constexpr std::uint32_t kSharedRecordTTL = 450;  // pointers, text, NSEC
inline constexpr std::uint32_t kHostRecordTTL = 120;    // SRV and addresses
// Answers to a query from a port other than 5353 (a plain DNS client).
inline constexpr std::uint32_t kLegacyUnicastTTL = 10;

struct ServiceDescription {
  std::string instance;
  std::string type;    // "_http._tcp"
  std::string domain;  // "local"
  std::string host;    // one label
  std::vector<boost::asio::ip::address> addresses;  // empty: each interface's own
  std::uint16_t port = 0;
};

// Fails for an empty instance name or type and a port outside 1..65535; an
// empty host label takes the machine's host name.
ServiceDescription describeService(std::string instance, std::string type, std::string domain, std::string host,
                                   std::vector<boost::asio::ip::address> addresses, int port);

struct Reply {
  Message message;
  bool unicast = false;  // to the asker rather than the group
};

class ServiceRecords {
 public:
  explicit ServiceRecords(ServiceDescription d);

  const ServiceDescription& description() const { return d_; }
  const DnsName& instanceName() const { return instance_; }
  const DnsName& hostName() const { return host_; }
  // Picks other names after a conflict: "shop (2)" and "shop-2".
  void rename(int attempt);

  // Address records for an interface with these addresses (used when the
  // description gives none).
  std::vector<Record> addressRecords(const std::vector<boost::asio::ip::address>& ifaceAddrs) const;
  // Everything, as announced.
  Message announcement(const std::vector<boost::asio::ip::address>& ifaceAddrs) const;
  // The withdrawal of the service's pointer record.
  Message goodbye() const;
  // A probe for the host and instance names, proposing these records.
  Message probe(const std::vector<boost::asio::ip::address>& ifaceAddrs) const;
  // None when nothing of ours is asked for. fromPort is the asker's port.
  std::optional<Reply> answer(const Message& query, std::uint16_t fromPort,
                              const std::vector<boost::asio::ip::address>& ifaceAddrs) const;
  // True when a response holds a record for one of our unique names that is
  // not one of ours (ours: with any of ownAddrs).
  bool conflictsWith(const Message& response, const std::vector<boost::asio::ip::address>& ownAddrs) const;

 private:
  void nameRecords();
  Record srv() const;
  Record txt() const;
  Record servicePtr(std::uint32_t ttl) const;
  Record enumerationPtr() const;

  ServiceDescription d_;
  std::string baseInstance_;
  std::string baseHost_;
  DnsName instance_, type_, host_, enumeration_;
};

}  // namespace wendrift::modules::bonjour
