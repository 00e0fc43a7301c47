#pragma once
// Connections to local targets, plain TCP or TLS, and the idle ones kept
// for reuse. Local servers carry self-signed or mismatched certificates, so
// TLS here verifies nothing. The proxy keeps one pool per loop, the tunnel
// forwarder one for all its streams.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/on_first_use.hpp"
#include "base/tcp_socket.hpp"
#include "forwarding/target_address.hpp"

namespace wendrift::forwarding {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// One connection, usable as an Asio async stream by Beast.
class TargetConnection {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Socket = TcpSocket;
  using Tls = boost::beast::ssl_stream<Socket>;

  explicit TargetConnection(Socket s) : plain_(std::make_unique<Socket>(std::move(s))) {}
  TargetConnection(Socket s, boost::asio::ssl::context& tls) : tls_(std::make_unique<Tls>(std::move(s), tls)) {}

  executor_type get_executor() { return socket().get_executor(); }
  Socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  Tls* tls() { return tls_.get(); }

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

  // What the socket takes at once; nothing over TLS.
  template <class Buffers>
  std::size_t writeNow(const Buffers& b, boost::system::error_code& ec) {
    ec = {};
    return tls_ ? 0 : plain_->writeNow(b, ec);
  }

  // Ends the sending direction (TCP only; TLS has no half-close).
  void closeWrite();
  void close();
  // False when the peer has closed it or sent something unasked.
  bool reusable();

 private:
  std::unique_ptr<Socket> plain_;
  std::unique_ptr<Tls> tls_;
};

enum class DialStep { Resolve, Connect, Handshake };

struct DialFailure {
  DialStep step = DialStep::Connect;
  boost::system::error_code ec;
  // As Go's dialer words it: "dial tcp host:port: connect: connection refused".
  std::string text(const TargetAddress& addr) const;
};

struct Dialed {
  std::unique_ptr<TargetConnection> conn;  // null on failure
  bool reused = false;                     // taken from the pool
  std::optional<DialFailure> failure;
};

// A new connection; tls may be null for plain TCP addresses.
Task<Dialed> dial(TargetAddress addr, boost::asio::ssl::context* tls);

// A TLS client context that checks no certificate.
boost::asio::ssl::context unverifiedTlsClient();

struct PoolOptions {
  std::size_t maxIdlePerHost = 50;
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
  // An idle plain-TCP connection back for less than this is handed out
  // unchecked to a request that can be sent again (Reuse::Resendable).
  std::chrono::steady_clock::duration recent = std::chrono::milliseconds(100);
  // Used on one thread only (a pool of one loop): no lock is taken.
  bool oneThread = false;
};

// Which idle connection acquire may hand out.
enum class Reuse {
  None,     // a new connection every time
  Checked,  // one that still looks open
  // Also one back moments ago, without the check's system call, for a
  // request that is sent again on a new connection when the reused one
  // turns out closed.
  Resendable,
};

class TargetPool {
 public:
  explicit TargetPool(PoolOptions opts = {});

  // An idle connection as reuse allows, or a new one.
  Task<Dialed> acquire(TargetAddress addr, Reuse reuse = Reuse::Checked);
  // An idle connection as reuse allows, or none, without a coroutine frame
  // for the request that finds one.
  Dialed takeIdle(const TargetAddress& addr, Reuse reuse);
  void release(const TargetAddress& addr, std::unique_ptr<TargetConnection> conn);
  // Closes every idle connection; later releases close theirs at once.
  // Called while the connections' loop still runs.
  void clear();

 private:
  struct Idle {
    std::chrono::steady_clock::time_point since;
    std::unique_ptr<TargetConnection> conn;
  };
  std::unique_ptr<TargetConnection> idleConnection(const TargetAddress& addr, Reuse reuse);

  const PoolOptions opts_;
  OnFirstUse<boost::asio::ssl::context> tls_;
  // mu_, unless the pool is used on one thread; the forwarder's streams and
  // a proxy without loops share theirs.
  std::unique_lock<std::mutex> lock();
  std::mutex mu_;
  struct Target {
    TargetAddress addr;
    std::deque<Idle> idle;
  };
  // A pool serves a few targets: a pass over them compares less than a
  // search of a tree ordered by their strings.
  std::deque<Target> targets_;
  Target* find(const TargetAddress& addr);
  bool cleared_ = false;
};

}  // namespace wendrift::forwarding
