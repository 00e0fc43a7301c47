/*
 * Keeps idle connections to targets for reuse, in one deque per key. put() appends, so each deque
 * runs from oldest to newest, and take() hands out the newest that is still fresh and open. One
 * mutex guards the map, and after clear() put() keeps nothing.
 */
#include "modules/proxy/upstream_pool.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace wendrift::modules::proxy {

namespace {

PlainStream& lowest(UpstreamConn& c) {
  return std::visit([](auto& s) -> PlainStream& { return boost::beast::get_lowest_layer(*s); }, c);
}

// A connection the target closed (or that holds bytes nobody asked for)
// must not carry the next request.
bool looksOpen(UpstreamConn& c) {
  auto& sock = lowest(c).socket();
  if (!sock.is_open()) return false;
  char b;
  // A peek that would block means open and quiet; 0 means closed, and a positive count means
  // unread bytes.
  auto n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

UpstreamPool::UpstreamPool(std::size_t maxIdlePerHost, std::chrono::seconds idleTimeout)
    : maxIdlePerHost_(maxIdlePerHost), idleTimeout_(idleTimeout), tls_(boost::asio::ssl::context::tls_client) {
  tls_.set_verify_mode(boost::asio::ssl::verify_none);
}

std::optional<UpstreamConn> UpstreamPool::take(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return std::nullopt;
  auto& list = it->second;
  auto now = std::chrono::steady_clock::now();
  while (!list.empty()) {
    Idle e = std::move(list.back());
    list.pop_back();
    // A connection that fails either check closes as e goes out of scope.
    if (now - e.since < idleTimeout_ && looksOpen(e.conn)) return std::move(e.conn);
  }
  return std::nullopt;
}

void UpstreamPool::put(const std::string& key, UpstreamConn conn) {
  std::lock_guard lock(mu_);
  if (cleared_) return;
  auto& list = idle_[key];
  auto now = std::chrono::steady_clock::now();
  while (!list.empty() && now - list.front().since >= idleTimeout_) list.pop_front();
  // The front has been idle longest, so it makes room.
  if (list.size() >= maxIdlePerHost_) list.pop_front();
  list.push_back(Idle{now, std::move(conn)});
}

void UpstreamPool::clear() {
  // Declared outside the lock's scope, so the connections are destroyed after the mutex is
  // released.
  std::map<std::string, std::deque<Idle>> dropped;
  {
    std::lock_guard lock(mu_);
    cleared_ = true;
    dropped.swap(idle_);
  }
}

}  // namespace wendrift::modules::proxy
