/*
 * Checks that a coroutine keeps the lock while suspended and hands it on in arrival order, using
 * three holders that share one io_context and one trace.
 */
#include "base/async_mutex.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendrift::async {
namespace {

namespace asio = boost::asio;

// Holds the lock across a suspension, as a goodbye's pause does.
asio::awaitable<void> holder(AsyncMutex& m, std::string& trace, char name) {
  auto guard = co_await m.lock();
  trace += name;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await t.async_wait(asio::use_awaitable);
  trace += name;
}

TEST(AsyncMutex, HoldersRunOneAtATimeInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  std::string trace;
  for (char c : std::string("abc")) asio::co_spawn(io, holder(m, trace, c), asio::detached);
  io.run();
  // Each holder writes its letter before and after its 5 ms pause, so holders that overlapped
  // would mix the pairs, as in "abcabc".
  EXPECT_EQ(trace, "aabbcc");
}

}  // namespace
}  // namespace wendrift::async
