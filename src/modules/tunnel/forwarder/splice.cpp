/*
 * Copies bytes both ways between a visitor's stream and its target until both directions have
 * ended. Two spawned copies run side by side and report their ends through one channel. splice()
 * waits for the first report, passes that end on or closes both sides, and then waits for the
 * second. The copies work on references to splice()'s own locals, so it must not return before
 * both have reported.
 */
#include "modules/tunnel/forwarder/splice.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/spawn.hpp"

namespace wendrift::tunnel::forwarder {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Room for both signals, so neither copy ever waits to report.
using Ends = asio::experimental::concurrent_channel<void(error_code, int, error_code)>;

enum Side { kToTarget = 0, kToVisitor = 1 };

constexpr std::size_t kFirstRead = 2 * 1024;
constexpr std::size_t kBulkRead = 32 * 1024;

template <class From, class To>
Task<void> copyBytes(From& from, To& to, std::string first, std::int64_t& count, Ends& ends, int side) {
  error_code result;
  if (!first.empty()) {
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
    count += static_cast<std::int64_t>(n);
    result = ec;
  }
  // An idle direction of a long-lived splice holds only a small buffer; a
  // read that fills it moves the rest of the traffic in full-size reads.
  std::vector<char> buf(kFirstRead);
  while (!result) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Filling the first 2048 bytes grows the buffer to 32768; resize keeps the bytes just read for
    // the write below.
    if (n == buf.size() && buf.size() < kBulkRead) buf.resize(kBulkRead);
    // A read may return bytes together with an error; they are written before the error ends the
    // loop.
    if (n > 0) {
      auto [wec, w] =
          co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      count += static_cast<std::int64_t>(w);
      if (wec) {
        result = wec;
        break;
      }
    }
    if (rec) result = rec;
  }
  ends.try_send(error_code{}, side, result);
}

}  // namespace

Task<SpliceCounts> splice(std::shared_ptr<Stream> stream, TargetConnection& target, SpliceOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  AsyncStream visitor(stream);
  Ends ends(ex, 2);
  SpliceCounts counts;
  async::spawn(ex, "splice to target", copyBytes(visitor, target, std::move(opts.toTargetFirst), counts.toTarget, ends, kToTarget));
  async::spawn(ex, "splice to visitor", copyBytes(target, visitor, std::move(opts.toVisitorFirst), counts.toVisitor, ends, kToVisitor));

  auto [ignore, side, ec] = co_await ends.async_receive(asio::as_tuple(asio::use_awaitable));
  // kToTarget means the visitor stopped sending, so the target's sending half is shut while its
  // answer still flows back. An error, or halfClose being off, closes both sides, which unblocks
  // the other copy.
  if (opts.halfClose && ec == asio::error::eof) {
    if (side == kToTarget)
      target.closeWrite();
    else
      stream->closeWrite();
  } else {
    target.close();
    stream->close();
  }
  auto second = co_await ends.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)second;
  target.close();
  stream->close();
  co_return counts;
}

}  // namespace wendrift::tunnel::forwarder
