/*
 * Dials local targets and keeps idle connections for reuse, keyed by scheme, host and port.
 * acquire() hands out an idle connection or dials a new one, with a TLS handshake if the address
 * asks for it; release() takes it back and stamps the time from which its expiry is measured. The
 * mutex guards the idle map and is not held while dialling. Between acquire() and release() the
 * connection belongs to the caller.
 */
#include "modules/tunnel/forwarder/target_pool.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendrift::tunnel::forwarder {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

void TargetConnection::closeWrite() {
  error_code ignore;
  if (!tls_) socket().shutdown(tcp::socket::shutdown_send, ignore);
}

void TargetConnection::close() {
  error_code ignore;
  socket().shutdown(tcp::socket::shutdown_both, ignore);
  socket().close(ignore);
}

bool TargetConnection::reusable() {
  auto& s = socket();
  if (!s.is_open()) return false;
  char c;
  auto n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // The peek neither waits nor consumes data: an open connection with nothing to read gives -1
  // with EAGAIN, and that is the one case that counts as reusable.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  return false;  // closed (0) or bytes nobody asked for
}

TargetPool::TargetPool(PoolOptions opts) : opts_(opts), tls_(asio::ssl::context::tls_client) {
  tls_.set_verify_mode(asio::ssl::verify_none);
}

std::unique_ptr<TargetConnection> TargetPool::takeIdle(const std::string& key) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  while (!it->second.empty()) {
    // Newest first, as release() appends at the back. Expired or unusable connections are closed
    // and dropped until one passes.
    auto c = std::move(it->second.back());
    it->second.pop_back();
    if (now - c->idleSince < opts_.idleTimeout && c->reusable()) return c;
    c->close();
  }
  return nullptr;
}

void TargetPool::release(const TargetAddress& addr, std::unique_ptr<TargetConnection> conn) {
  conn->idleSince = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  auto& q = idle_[addr.key()];
  // Drop the expired ones first so the bound keeps the freshest.
  while (!q.empty() && conn->idleSince - q.front()->idleSince >= opts_.idleTimeout) {
    q.front()->close();
    q.pop_front();
  }
  // The front is the one released longest ago: with the default bound of 50, a 51st connection
  // pushes it out.
  if (q.size() >= opts_.maxIdlePerHost) {
    q.front()->close();
    q.pop_front();
  }
  q.push_back(std::move(conn));
}

namespace {

Task<tcp::socket> connectSocket(std::string host, std::string port, error_code& ec) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    ec = rec;
    co_return sock;
  }
  auto [cec, ep] = co_await asio::async_connect(sock, results, asio::as_tuple(asio::use_awaitable));
  ec = cec;
  // A failure to set the option lands in ec too, so callers treat the whole dial as failed.
  if (!ec) sock.set_option(tcp::no_delay(true), ec);
  co_return sock;
}

}  // namespace

Task<std::unique_ptr<TargetConnection>> dialTcp(std::string host, std::string port, error_code& ec) {
  auto sock = co_await connectSocket(host, port, ec);
  if (ec) co_return nullptr;
  co_return std::make_unique<TargetConnection>(std::move(sock));
}

Task<std::unique_ptr<TargetConnection>> TargetPool::acquire(TargetAddress addr, error_code& ec) {
  auto key = addr.key();
  if (auto c = takeIdle(key)) co_return c;
  auto sock = co_await connectSocket(addr.host, addr.port, ec);
  if (ec) co_return nullptr;
  if (!addr.tls) co_return std::make_unique<TargetConnection>(std::move(sock));
  auto conn = std::make_unique<TargetConnection>(std::move(sock), tls_);
  error_code ignore;
  asio::ip::make_address(addr.host, ignore);
  if (ignore) SSL_set_tlsext_host_name(conn->tls()->native_handle(), addr.host.c_str());
  auto [hec] = co_await conn->tls()->async_handshake(asio::ssl::stream_base::client,
                                                     asio::as_tuple(asio::use_awaitable));
  ec = hec;
  if (ec) co_return nullptr;
  co_return conn;
}

}  // namespace wendrift::tunnel::forwarder
