#pragma once
// UDP sockets on the multicast DNS port, shared with every other multicast
// DNS speaker on the host (address reuse), and sends and reads that name
// the interface.

#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

namespace wendrift::modules::bonjour {

inline constexpr std::uint16_t kMdnsPort = 5353;
boost::asio::ip::address_v4 mdnsGroupV4();  // 224.0.0.251
boost::asio::ip::address_v6 mdnsGroupV6();  // ff02::fb
boost::asio::ip::udp::endpoint mdnsEndpointV4();

// Bound to port 5353 on every local address; throws on failure.
boost::asio::ip::udp::socket openMdnsSocket(const boost::asio::any_io_executor& ex, bool v6);

// Each returns false when the system refuses.
bool joinGroup(boost::asio::ip::udp::socket& s, unsigned ifindex, boost::system::error_code& ec);
bool setOutgoingInterface(boost::asio::ip::udp::socket& s, unsigned ifindex, boost::system::error_code& ec);

struct Datagram {
  std::size_t size = 0;
  boost::asio::ip::udp::endpoint from;
  unsigned ifindex = 0;  // the interface it arrived on; 0 when unknown
};

// Throws the read's error (operation_aborted once the socket is closed).
boost::asio::awaitable<Datagram> receiveFrom(boost::asio::ip::udp::socket& s, std::span<std::uint8_t> buf);
// Sends out of ifindex (0: the system's choice).
void sendVia(boost::asio::ip::udp::socket& s, std::span<const std::uint8_t> bytes,
             const boost::asio::ip::udp::endpoint& to, unsigned ifindex, boost::system::error_code& ec);

}  // namespace wendrift::modules::bonjour
