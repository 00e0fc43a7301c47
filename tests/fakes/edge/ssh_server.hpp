#pragma once
// An SSH-over-TLS server on a loopback TCP port: TLS 1.3 with the ALPN
// "tunnel", then our SSH server, user "tunnel" with any password (the
// daemon's account key), "tunnel-stream" channels both ways.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "modules/tunnel/ssh/server_session.hpp"

namespace boost::asio::ssl {
class context;
}

namespace wendrift::fakes {

class SshServer : public std::enable_shared_from_this<SshServer> {
 public:
  struct Options {
    std::string certFile;
    std::string keyFile;
    // The receive window of each channel.
    std::uint32_t windowSize = 2 * 1024 * 1024;
  };
  using SessionHandler = std::function<void(std::shared_ptr<tunnel::ssh::ServerSession>)>;

  SshServer(boost::asio::any_io_executor ex, Options opts);
  ~SshServer();
  // Listens on 127.0.0.1 on this port (0: an ephemeral one); onReady runs
  // after each client authenticated. A port in use throws and leaves the
  // server unstarted.
  void start(SessionHandler onReady, std::uint16_t port = 0);
  void stop();
  std::uint16_t port() const { return port_; }

  // Scripting. The ALPN applies to handshakes begun afterwards; a protocol
  // the client does not offer leaves the TLS connection without any.
  void setAlpn(std::string alpn);
  // Ends every live connection.
  void closeAll();
  std::size_t liveConnections() const;
  // The passwords clients authenticated with, oldest first.
  std::vector<std::string> passwords() const;

 private:
  tunnel::Task<void> acceptLoop();
  tunnel::Task<void> serve(boost::asio::ip::tcp::socket socket);
  void forget(const tunnel::ssh::ServerSession* session);

  boost::asio::any_io_executor ex_;
  boost::asio::any_io_executor strand_;  // the acceptor's
  Options opts_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<const tunnel::ssh::crypto::Ed25519> hostKey_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  SessionHandler onReady_;

  mutable std::mutex mu_;
  std::string alpn_ = "tunnel";
  bool stopped_ = false;
  std::map<const tunnel::ssh::ServerSession*, std::shared_ptr<tunnel::ssh::ServerSession>> sessions_;
  std::vector<std::string> passwords_;
};

}  // namespace wendrift::fakes
