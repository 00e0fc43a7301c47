#pragma once
// The host's network interfaces and the addresses the module announces.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace wendrift::modules::bonjour {

struct NetInterface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  std::vector<boost::asio::ip::address> addresses;  // in the order the system lists them
};

// Throws when the system cannot list them.
using InterfaceLister = std::function<std::vector<NetInterface>()>;
std::vector<NetInterface> listInterfaces();

struct HostAddresses {
  std::string ipv4;  // dotted; empty when none
  std::string ipv6;  // empty when none
  bool operator==(const HostAddresses&) const = default;
};

// The first usable IPv4 and other address of the up, non-loopback interfaces;
// loopback and link-local addresses never count.
HostAddresses hostAddresses(const std::vector<NetInterface>& ifaces);
HostAddresses hostAddresses(const InterfaceLister& list);

// An IPv4 address, also one held in IPv4-mapped form.
std::optional<boost::asio::ip::address_v4> asIPv4(const boost::asio::ip::address& a);
bool hasIPv4(const NetInterface& i);

}  // namespace wendrift::modules::bonjour
