#pragma once
// Copies bytes both ways between a visitor and a target connection: a
// switched protocol after a 101, or a raw TCP tunnel.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "base/spawn.hpp"

namespace wendrift::forwarding {

struct SpliceCounts {
  std::int64_t toTarget = 0;
  std::int64_t toVisitor = 0;
};

struct SpliceOptions {
  // When one side ends its direction cleanly, end the same direction on the
  // other side and keep copying the reverse one; otherwise the first end
  // closes both.
  bool halfClose = false;
  // Bytes already read from either side, sent before anything else.
  std::string toTargetFirst;
  std::string toVisitorFirst;
};

namespace splicing {

// A side's own close() when it has one, else its lowest layer's.
template <class S>
void closeSide(S& s) {
  boost::system::error_code ignored;
  if constexpr (requires { s.close(ignored); })
    s.close(ignored);
  else if constexpr (requires { s.close(); })
    s.close();
  else
    closeSide(boost::beast::get_lowest_layer(s));
}

template <class S>
void closeWriting(S& s) {
  if constexpr (requires { s.closeWrite(); })
    s.closeWrite();
  else
    closeSide(s);
}

// Room for both signals, so neither copy ever waits to report.
using Ends = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, int, boost::system::error_code)>;

enum Direction { kToTarget = 0, kToVisitor = 1 };

// An idle direction of a long-lived splice holds only a small buffer; a
// read that fills it moves the rest of the traffic in full-size reads.
inline constexpr std::size_t kFirstRead = 2 * 1024;
inline constexpr std::size_t kBulkRead = 32 * 1024;

template <class From, class To>
boost::asio::awaitable<void> copyBytes(From& from, To& to, std::string first, std::int64_t& count, Ends& ends,
                                       int direction) {
  namespace asio = boost::asio;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code result;
  if (!first.empty()) {
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(first), tuple);
    count += static_cast<std::int64_t>(n);
    result = ec;
  }
  std::vector<char> buf(kFirstRead);
  while (!result) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), tuple);
    if (n == buf.size() && buf.size() < kBulkRead) buf.resize(kBulkRead);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), tuple);
      count += static_cast<std::int64_t>(w);
      if (wec) {
        result = wec;
        break;
      }
    }
    if (rec) result = rec;
  }
  ends.try_send(boost::system::error_code{}, direction, result);
}

}  // namespace splicing

// Returns once both directions have ended; both sides are closed then.
template <class Visitor, class Target>
boost::asio::awaitable<SpliceCounts> splice(Visitor& visitor, Target& target, SpliceOptions opts) {
  namespace asio = boost::asio;
  using namespace splicing;
  auto ex = co_await asio::this_coro::executor;
  Ends ends(ex, 2);
  SpliceCounts counts;
  async::spawn(ex, "splice to target",
               copyBytes(visitor, target, std::move(opts.toTargetFirst), counts.toTarget, ends, kToTarget));
  async::spawn(ex, "splice to visitor",
               copyBytes(target, visitor, std::move(opts.toVisitorFirst), counts.toVisitor, ends, kToVisitor));
  auto [ignore, direction, ec] = co_await ends.async_receive(asio::as_tuple(asio::use_awaitable));
  if (opts.halfClose && ec == asio::error::eof) {
    if (direction == kToTarget)
      closeWriting(target);
    else
      closeWriting(visitor);
  } else {
    closeSide(target);
    closeSide(visitor);
  }
  auto second = co_await ends.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)second;
  closeSide(target);
  closeSide(visitor);
  co_return counts;
}

}  // namespace wendrift::forwarding
