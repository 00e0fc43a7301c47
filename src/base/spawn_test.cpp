/*
 * Runs failing tasks on a real runtime and checks that each failure is logged under the task's
 * name while the loop goes on serving. The last part covers tasks spawned without a logger.
 */
#include "base/spawn.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace wendrift::async {
namespace {

using namespace std::chrono_literals;

Task<void> failsAfterASuspension() {
  // Suspending first makes the exception arise after the task has been resumed by its executor.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw Error("boom");
}

Task<int> noValue() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("no value");
}

Task<int> seven() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return 7;
}

TEST(Spawn, AFailingTaskIsLoggedByNameAndTheLoopKeepsServing) {
  Runtime rt(1, 1);
  rt.start();
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, {});
  async::spawn(rt.executor(), "failing probe", failsAfterASuspension(), log);
  async::spawn(rt.executor(), "failing value", noValue(), log);
  // The failures are logged on another thread, so this polls for up to 500 × 10 ms, five seconds.
  for (int i = 0; i < 500 && sink->lines().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(asio::co_spawn(rt.executor(), seven(), asio::use_future).get(), 7);
  ASSERT_EQ(sink->lines().size(), 2u);
  EXPECT_TRUE(sink->contains("task failed task=\"failing probe\" error=boom")) << sink->lines().front();
  EXPECT_TRUE(sink->contains("task=\"failing value\" error=\"no value\""));

  // Without a logger of its own a task reports to the process-wide one.
  auto shared = std::make_shared<MemorySink>();
  // Must come before the spawn, which copies the shared logger when it is called.
  setTaskFailureLog(Logger(shared, {}));
  async::spawn(rt.executor(), "unowned", failsAfterASuspension());
  for (int i = 0; i < 500 && shared->lines().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(shared->contains("task=unowned"));
  // Puts back a logger that discards, so later failures do not land in this test's sink.
  setTaskFailureLog(Logger());
}

}  // namespace
}  // namespace wendrift::async
