#pragma once
// A QUIC server on one loopback UDP socket. Connections are told apart by
// the client's address (each client dials from a socket of its own), and
// all of them run on the server's serial executor (a strand of its own, or
// its context when one thread runs that).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "modules/tunnel/quic/connection.hpp"
#include "modules/tunnel/quic/settings.hpp"
#include "modules/tunnel/quic/tls_session.hpp"
#include "modules/tunnel/quic/udp_io.hpp"

namespace wendrift::fakes {

class QuicServer : public std::enable_shared_from_this<QuicServer> {
 public:
  struct Options {
    std::string certFile;
    std::string keyFile;
    tunnel::quic::QuicSettings settings;
  };
  using ConnectionHandler = std::function<void(std::shared_ptr<tunnel::quic::Connection>)>;

  QuicServer(boost::asio::any_io_executor ex, Options opts);
  // Binds 127.0.0.1 on this port (0: an ephemeral one); onReady runs after
  // each handshake. A port in use throws and leaves the server unstarted.
  void start(ConnectionHandler onReady, std::uint16_t port = 0);
  void stop();
  std::uint16_t port() const { return port_; }
  const boost::asio::any_io_executor& executor() const { return strand_; }

  // Scripting. The ALPN applies to connections accepted afterwards.
  void setAlpn(std::string alpn);
  void setDropPackets(bool drop) { drop_ = drop; }
  // Loses every n-th datagram in each direction (0: none), so that the
  // peers must retransmit.
  void setLoseEvery(unsigned n) { loseEvery_ = n; }
  // Closes every live connection with application code 0.
  void closeAll();
  std::size_t liveConnections() const;
  // Connections that clients began, handshake finished or not.
  std::size_t attempts() const { return attempts_; }

 private:
  class Sink;
  void receive();
  // The connection that took the datagram, if any.
  std::shared_ptr<tunnel::quic::Connection> onDatagram(const boost::asio::ip::udp::endpoint& from,
                                                       const std::uint8_t* data, std::size_t len, std::uint8_t ecn,
                                                       ngtcp2_tstamp at);
  void forget(const boost::asio::ip::udp::endpoint& peer);

  boost::asio::any_io_executor strand_;
  Options opts_;
  boost::asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
  ConnectionHandler onReady_;
  std::atomic<bool> drop_{false};
  std::atomic<std::size_t> attempts_{0};
  std::atomic<unsigned> loseEvery_{0};
  unsigned inCount_ = 0, outCount_ = 0;  // on the strand
  bool lose(unsigned& count) {
    unsigned n = loseEvery_;
    return n && ++count % n == 0;
  }
  mutable std::mutex mu_;
  std::string alpn_ = tunnel::quic::kAlpn;
  std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<tunnel::quic::Connection>> conns_;
  std::unique_ptr<tunnel::quic::UdpIo> io_;  // once the socket is bound
};

}  // namespace wendrift::fakes
