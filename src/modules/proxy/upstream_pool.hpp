#pragma once
// Kept-alive connections to the local targets, by scheme, host and port.
// Certificates of https targets are not verified: they are the user's own
// development servers.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace wendrift::modules::proxy {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpstreamConn = std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>>;

class UpstreamPool {
 public:
  explicit UpstreamPool(std::size_t maxIdlePerHost = 100, std::chrono::seconds idleTimeout = std::chrono::seconds(90));

  // An idle connection that still looks open, or none.
  std::optional<UpstreamConn> take(const std::string& key);
  void put(const std::string& key, UpstreamConn conn);
  // Closes every idle connection; later puts close theirs at once. The
  // module calls it when it stops, while the loop is still there.
  void clear();
  boost::asio::ssl::context& tls() { return tls_; }

 private:
  struct Idle {
    std::chrono::steady_clock::time_point since;
    UpstreamConn conn;
  };
  const std::size_t maxIdlePerHost_;
  const std::chrono::seconds idleTimeout_;
  std::mutex mu_;
  std::map<std::string, std::deque<Idle>> idle_;
  bool cleared_ = false;
  boost::asio::ssl::context tls_;
};

}  // namespace wendrift::modules::proxy
