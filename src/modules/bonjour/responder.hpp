#pragma once
// A DNS service discovery responder for one service: it probes its names,
// announces them, answers queries on every multicast interface and follows
// interfaces that come and go, until its context ends.

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/context.hpp"
#include "base/log.hpp"
#include "modules/bonjour/interfaces.hpp"
#include "modules/bonjour/service_records.hpp"

namespace wendrift::modules::bonjour {

struct ResponderTiming {
  std::chrono::milliseconds probeInterval{250};
  std::chrono::milliseconds announceInterval{1000};
  std::chrono::milliseconds interfaceRescan{5000};
};

class Responder : public std::enable_shared_from_this<Responder> {
 public:
  // Opens the IPv4 and IPv6 sockets; throws when neither opens.
  static std::shared_ptr<Responder> create(boost::asio::any_io_executor ex, Logger log,
                                           InterfaceLister list = listInterfaces, ResponderTiming timing = {});
  Responder(boost::asio::any_io_executor ex, Logger log, InterfaceLister list, ResponderTiming timing);

  // Before run only.
  void add(ServiceDescription d);
  // Ends when ctx ends: withdraws the service's pointer and throws ctx's error.
  boost::asio::awaitable<void> run(Context ctx);

 private:
  struct Socket {
    boost::asio::ip::udp::socket sock;
    bool v6;
    std::set<unsigned> joined;
  };
  struct Link {
    unsigned index;
    std::vector<boost::asio::ip::address> addresses;
  };

  // Joins the group on new interfaces; returns those joined now.
  std::vector<unsigned> followInterfaces();
  boost::asio::awaitable<void> readLoop(std::shared_ptr<Socket> s);
  void handle(Socket& s, const std::uint8_t* data, std::size_t size, const boost::asio::ip::udp::endpoint& from,
              unsigned ifindex);
  // Sends to the group on the interfaces given (all joined ones when empty).
  void multicast(const std::function<Message(const std::vector<boost::asio::ip::address>&)>& build,
                 const std::vector<unsigned>& only = {});
  std::vector<boost::asio::ip::address> addressesOf(unsigned ifindex) const;
  std::vector<boost::asio::ip::address> allAddresses() const;
  boost::asio::awaitable<void> probeAndAnnounce(Context ctx);

  boost::asio::any_io_executor ex_;
  Logger log_;
  InterfaceLister list_;
  ResponderTiming timing_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::vector<Link> links_;
  std::vector<ServiceRecords> services_;
  bool conflict_ = false;
  bool announced_ = false;
};

}  // namespace wendrift::modules::bonjour
