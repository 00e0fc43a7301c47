#pragma once
// Connections to local targets, plain TCP or TLS. Local servers carry
// self-signed or mismatched certificates, so TLS here verifies nothing.
// Idle connections are kept per target for reuse.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace wendrift::tunnel::forwarder {

template <class T = void>
using Task = boost::asio::awaitable<T>;

struct TargetAddress {
  bool tls = false;
  std::string host;
  std::string port;
  std::string key() const { return (tls ? "https://" : "http://") + host + ":" + port; }
};

// One connection, usable as an Asio async stream by Beast.
class TargetConnection {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Socket = boost::asio::ip::tcp::socket;

  explicit TargetConnection(Socket s) : plain_(std::make_unique<Socket>(std::move(s))) {}
  TargetConnection(Socket s, boost::asio::ssl::context& tls)
      : tls_(std::make_unique<boost::asio::ssl::stream<Socket>>(std::move(s), tls)) {}

  executor_type get_executor() { return socket().get_executor(); }
  Socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  boost::asio::ssl::stream<Socket>* tls() { return tls_.get(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    if (tls_) return tls_->async_read_some(b, std::forward<Token>(token));
    return plain_->async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    if (tls_) return tls_->async_write_some(b, std::forward<Token>(token));
    return plain_->async_write_some(b, std::forward<Token>(token));
  }

  // Ends the sending direction (TCP only; TLS has no half-close).
  void closeWrite();
  void close();
  // False when the peer has closed it or sent something unasked.
  bool reusable();

  std::chrono::steady_clock::time_point idleSince;

 private:
  std::unique_ptr<Socket> plain_;
  std::unique_ptr<boost::asio::ssl::stream<Socket>> tls_;
};

struct PoolOptions {
  std::size_t maxIdlePerHost = 50;
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
};

class TargetPool {
 public:
  explicit TargetPool(PoolOptions opts = {});

  // A reused idle connection or a new one. Failures come back as the
  // resolver's, the connect's or the handshake's error code.
  Task<std::unique_ptr<TargetConnection>> acquire(TargetAddress addr, boost::system::error_code& ec);
  void release(const TargetAddress& addr, std::unique_ptr<TargetConnection> conn);

 private:
  std::unique_ptr<TargetConnection> takeIdle(const std::string& key);

  PoolOptions opts_;
  boost::asio::ssl::context tls_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<TargetConnection>>> idle_;
};

// A plain TCP connection to "host:port" (raw TCP tunnels).
Task<std::unique_ptr<TargetConnection>> dialTcp(std::string host, std::string port, boost::system::error_code& ec);

}  // namespace wendrift::tunnel::forwarder
