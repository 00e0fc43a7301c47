#pragma once
// The client's own UDP socket: feeds datagrams to its connection and sends
// the connection's packets.

#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "modules/tunnel/quic/datagram_sink.hpp"
#include "modules/tunnel/quic/udp_io.hpp"

namespace wendrift::tunnel::quic {

class Connection;

class UdpLink : public DatagramSink, public std::enable_shared_from_this<UdpLink> {
 public:
  // socket: connected to the peer, using the connection's serial executor.
  explicit UdpLink(boost::asio::ip::udp::socket socket);
  void start(std::weak_ptr<Connection> conn);

  bool send(const std::uint8_t* data, std::size_t len, std::size_t segment, std::uint8_t ecn) override;
  std::size_t maxBatch() const override;
  void waitWritable(std::function<void()> fn) override;
  void shutdown() override;

 private:
  void receive();
  boost::asio::ip::udp::socket socket_;
  std::weak_ptr<Connection> conn_;
  UdpIo io_;
};

}  // namespace wendrift::tunnel::quic
