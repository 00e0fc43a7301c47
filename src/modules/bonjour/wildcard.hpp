#pragma once
// Answers address questions for every name below a wildcard group
// ("*.shop.local" covers api.shop.local and a.b.shop.local) unless the name
// has a responder of its own.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/async.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "modules/bonjour/dns_message.hpp"
#include "modules/bonjour/endpoint_ref.hpp"
#include "modules/bonjour/interfaces.hpp"

namespace wendrift::modules::bonjour {

struct WildcardEntry {
  std::string domainGroup;  // lower-cased, without the leading "*."
  EndpointRef ref;
};

// A query names many questions; beyond this many the rest are not answered,
// so one small datagram cannot make the responder send hundreds.
inline constexpr std::size_t kMaxQuestionsAnswered = 16;

// Drops one trailing dot and lower-cases the rest.
std::string normalizeName(std::string_view name);

// What the answers are built from.
struct WildcardTable {
  std::vector<WildcardEntry> wildcards;
  std::set<std::string> exactSet;
  std::optional<boost::asio::ip::address_v4> ipv4;
  std::optional<boost::asio::ip::address_v6> ipv6;

  // The first entry below which the normalised name lies; none for names in the exact set.
  const WildcardEntry* match(const std::string& normalized) const;
};

// The answer message, owned by the name as asked, TTL 5; may hold no record.
Message buildWildcardResponse(const DnsName& name, std::uint16_t type,
                              const std::optional<boost::asio::ip::address_v4>& ipv4,
                              const std::optional<boost::asio::ip::address_v6>& ipv6);

class WildcardResponder : public std::enable_shared_from_this<WildcardResponder> {
 public:
  WildcardResponder(boost::asio::any_io_executor ex, Logger log, InterfaceLister list = listInterfaces);

  void update(std::vector<WildcardEntry> entries, std::set<std::string> exactSet,
              std::optional<boost::asio::ip::address_v4> ipv4, std::optional<boost::asio::ip::address_v6> ipv6);
  // Throws when the socket cannot be opened or no interface could be joined.
  // Callers serialise start and stop; each does nothing when already done.
  void start(const Context& ctx);
  // Returns once the read task has ended.
  boost::asio::awaitable<void> stop();
  bool running() const;

  // The messages one query gets, each to be sent by itself.
  std::vector<Message> answersFor(const Message& query) const;

 private:
  boost::asio::awaitable<void> readLoop(Context ctx, std::shared_ptr<boost::asio::ip::udp::socket> sock,
                                        std::shared_ptr<async::WaitGroup> stopped);
  void sendResponse(const Message& m, boost::asio::ip::udp::socket& sock);

  boost::asio::any_io_executor ex_;
  Logger log_;
  InterfaceLister list_;
  mutable std::shared_mutex mu_;
  WildcardTable table_;
  mutable std::mutex lifecycle_;  // guards the four below
  bool running_ = false;
  std::shared_ptr<boost::asio::ip::udp::socket> conn_;
  CancelFunc cancel_;
  std::shared_ptr<async::WaitGroup> stopped_;
};

}  // namespace wendrift::modules::bonjour
