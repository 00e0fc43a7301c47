/*
 * Opens plain or TLS connections to local targets and parks released ones for later exchanges.
 * acquire looks through the idle list of the address first and dials only when that yields
 * nothing; release puts a connection back with the time it became idle. The idle lists and the
 * cleared flag are shared state, reached through lock(). Once clear has set that flag, a returning
 * connection is closed instead of parked.
 */
#include "forwarding/target_pool.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/strings.hpp"

namespace wendrift::forwarding {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Over TLS this does nothing, so the target sees no end of input before close().
void TargetConnection::closeWrite() {
  error_code ignore;
  if (!tls_) socket().shutdown(tcp::socket::shutdown_send, ignore);
}

// Errors are dropped, so a second call or a peer that has already gone does no harm.
void TargetConnection::close() {
  error_code ignore;
  socket().shutdown(tcp::socket::shutdown_both, ignore);
  socket().close(ignore);
}

// Peeks one byte without waiting or consuming it: only "would block" means open and quiet. Over
// TLS it sees raw records, so an unread close_notify also rules the connection out.
bool TargetConnection::reusable() {
  auto& s = socket();
  if (!s.is_open()) return false;
  char c;
  auto n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  return false;  // closed (0) or bytes nobody asked for
}

std::string DialFailure::text(const TargetAddress& addr) const {
  std::string cause = lowerFirst(ec.message());
  switch (step) {
    case DialStep::Resolve: return "dial tcp: lookup " + addr.host + ": " + cause;
    case DialStep::Connect: return "dial tcp " + addr.hostPort() + ": connect: " + cause;
    case DialStep::Handshake: return "tls: " + cause;
  }
  return cause;
}

asio::ssl::context unverifiedTlsClient() {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  return tls;
}

namespace {

Dialed failed(DialStep step, error_code ec) {
  Dialed d;
  d.failure = DialFailure{step, ec};
  return d;
}

Dialed made(std::unique_ptr<TargetConnection> conn, bool reused) {
  Dialed d;
  d.conn = std::move(conn);
  d.reused = reused;
  return d;
}

// The whole string must be a number that fits 16 bits: "8080" gives 8080, while "http", "80x",
// "70000" and "" give none and leave the port to the resolver.
std::optional<unsigned short> numericPort(const std::string& port) {
  unsigned short n = 0;
  const char* end = port.data() + port.size();
  auto [stop, err] = std::from_chars(port.data(), end, n);
  if (err != std::errc{} || stop != end) return std::nullopt;
  return n;
}

}  // namespace

// tls may be null only for a plain address, as it is dereferenced once addr.tls is set.
Task<Dialed> dial(TargetAddress addr, asio::ssl::context* tls) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  error_code notAnAddress;
  const auto ip = asio::ip::make_address(addr.host, notAnAddress);
  const auto port = numericPort(addr.port);
  // Asio resolves even an address and port written as numbers, on a thread
  // of its own: a hand-off there and back on every dial.
  if (!notAnAddress && port) {
    auto [cec] = co_await sock.async_connect(tcp::endpoint(ip, *port), kTuple);
    if (cec) co_return failed(DialStep::Connect, cec);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(addr.host, addr.port, kTuple);
    if (rec) co_return failed(DialStep::Resolve, rec);
    // Tries the resolved endpoints in turn, so cec is set only when none of them accepted.
    auto [cec, ep] = co_await asio::async_connect(sock, results, kTuple);
    if (cec) co_return failed(DialStep::Connect, cec);
  }
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  if (!addr.tls) co_return made(std::make_unique<TargetConnection>(std::move(sock)), false);
  auto conn = std::make_unique<TargetConnection>(std::move(sock), *tls);
  // Server name indication carries host names, not IP literals, and travels in the first handshake
  // message, so it is set before the handshake.
  if (notAnAddress) SSL_set_tlsext_host_name(conn->tls()->native_handle(), addr.host.c_str());
  auto [hec] = co_await conn->tls()->async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) co_return failed(DialStep::Handshake, hec);
  co_return made(std::move(conn), false);
}

TargetPool::TargetPool(PoolOptions opts) : opts_(opts), tls_(unverifiedTlsClient) {}

// With oneThread the returned lock holds nothing, so the pool must then stay on a single thread.
std::unique_lock<std::mutex> TargetPool::lock() {
  return opts_.oneThread ? std::unique_lock<std::mutex>(mu_, std::defer_lock) : std::unique_lock<std::mutex>(mu_);
}

// Takes no lock itself: callers already hold it, and mu_ can't be locked twice by one thread.
TargetPool::Target* TargetPool::find(const TargetAddress& addr) {
  for (auto& t : targets_)
    if (t.addr.fields() == addr.fields()) return &t;
  return nullptr;
}

std::unique_ptr<TargetConnection> TargetPool::idleConnection(const TargetAddress& addr, Reuse reuse) {
  auto now = std::chrono::steady_clock::now();
  // A TLS target that closed may end without close_notify, which reads as a
  // truncated answer rather than a closed connection, so it is always checked.
  bool trustRecent = reuse == Reuse::Resendable && !addr.tls;
  auto lk = lock();
  Target* t = find(addr);
  if (!t) return nullptr;
  while (!t->idle.empty()) {
    // The newest entry is tried first; one that fails the test is closed and the next older one
    // follows.
    Idle e = std::move(t->idle.back());
    t->idle.pop_back();
    auto idleFor = now - e.since;
    // Were idleTimeout 90 s and recent 1 s, a resendable request to a plain target would get a
    // connection idle for 0.5 s unchecked and one idle for 5 s only after the peek; at 90 s it is
    // closed.
    if (idleFor < opts_.idleTimeout && ((trustRecent && idleFor < opts_.recent) || e.conn->reusable()))
      return std::move(e.conn);
    e.conn->close();
  }
  return nullptr;
}

Dialed TargetPool::takeIdle(const TargetAddress& addr, Reuse reuse) {
  std::unique_ptr<TargetConnection> idle;
  if (reuse != Reuse::None) idle = idleConnection(addr, reuse);
  // An empty Dialed here means nothing was idle, not that a dial failed; acquire tells by conn.
  return idle ? made(std::move(idle), true) : Dialed{};
}

Task<Dialed> TargetPool::acquire(TargetAddress addr, Reuse reuse) {
  Dialed idle = takeIdle(addr, reuse);
  if (idle.conn) co_return std::move(idle);
  asio::ssl::context* tls = addr.tls ? &tls_.get() : nullptr;
  Dialed fresh = co_await dial(std::move(addr), tls);
  co_return fresh;
}

void TargetPool::release(const TargetAddress& addr, std::unique_ptr<TargetConnection> conn) {
  auto now = std::chrono::steady_clock::now();
  auto lk = lock();
  if (cleared_) {
    conn->close();
    return;
  }
  Target* t = find(addr);
  if (!t) t = &targets_.emplace_back(Target{addr, {}});
  auto& q = t->idle;
  // Drop the expired ones first so the bound keeps the freshest.
  while (!q.empty() && now - q.front().since >= opts_.idleTimeout) {
    q.front().conn->close();
    q.pop_front();
  }
  // At the bound the longest parked one makes way: with a limit of 4 and 4 waiting, the front is
  // closed and the newcomer makes 4 again.
  if (q.size() >= opts_.maxIdlePerHost) {
    q.front().conn->close();
    q.pop_front();
  }
  q.push_back(Idle{now, std::move(conn)});
}

void TargetPool::clear() {
  // The lists are swapped out under the lock and closed after it is let go, so closing sockets
  // holds up no other thread. A concurrent release either parks before the swap and is closed
  // here, or sees cleared_ and closes its own.
  decltype(targets_) dropped;
  {
    auto lk = lock();
    cleared_ = true;
    dropped.swap(targets_);
  }
  for (auto& t : dropped)
    for (auto& e : t.idle) e.conn->close();
}

}  // namespace wendrift::forwarding
