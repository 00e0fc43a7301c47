/*
 * Checks how results, failures, time-outs and cancellation pass through the coroutine helpers, and
 * how contexts and wait groups behave. Most tests start a Runtime and block the test thread on a
 * future, so coroutines run on the runtime's threads while the assertions stay outside them. The
 * two tests of contexts alone cancel synchronously and need no runtime, and one test drives an
 * io_context by hand to count executor copies.
 */
#include "base/async.hpp"

#include <future>

#include <gtest/gtest.h>

namespace wendrift::async {
namespace {

using namespace std::chrono_literals;

template <class T>
T runSync(Runtime& rt, Task<T> task) {
  // get() rethrows what the task threw, so tests can assert on it. It also blocks, so a call from
  // the only io thread would keep the task from finishing.
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

Task<int> slowValue(SteadyClock::duration d, int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return v;
}

Task<int> failing() {
  // Suspends once first, so the exception leaves a resumed coroutine and not one still in its
  // first run.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw Error("boom");
}

TEST(Async, TimeoutCancelAndErrorsPropagate) {
  Runtime rt;
  rt.start();
  EXPECT_EQ(runSync(rt, withTimeout(1s, slowValue(1ms, 7))), 7);
  try {
    runSync(rt, withTimeout(20ms, slowValue(10s, 1)));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, errors::kDeadlineExceeded));
  }
  // An op that fails fast must not wait for the deadline.
  auto start = SteadyClock::now();
  EXPECT_THROW(runSync(rt, withTimeout(10s, failing())), Error);
  EXPECT_LT(SteadyClock::now() - start, 5s);

  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto fut = asio::co_spawn(rt.executor(), withContext(ctx, slowValue(10s, 1)), asio::use_future);
  // Gives the task time to enter its wait, so that cancel() interrupts an operation already under
  // way.
  std::this_thread::sleep_for(10ms);
  cancel();
  try {
    fut.get();
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, errors::kCanceled));
  }
}

Task<std::shared_ptr<int>> sharedValue(std::shared_ptr<int> p) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return p;
}

TEST(Async, WithContextKeepsOwningResultsAlive) {
  Runtime rt;
  rt.start();
  auto p = std::make_shared<int>(42);
  auto got = runSync(rt, withTimeout(10s, sharedValue(p)));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 42);
  // The owners are p and got; a reference kept by a coroutine frame would raise the count, and one
  // released twice would lower it.
  EXPECT_EQ(p.use_count(), 2);
}

TEST(Async, RepeatedResultsAndFailuresPassThroughWithContext) {
  Runtime rt;
  rt.start();
  auto p = std::make_shared<int>(5);
  for (int i = 0; i < 3; ++i) {
    auto q = runSync(rt, withContext(Context::background(), sharedValue(p)));
    EXPECT_EQ(*q, 5);
    EXPECT_EQ(p.use_count(), 2) << "round " << i;
  }
  EXPECT_EQ(p.use_count(), 1);
  for (int i = 0; i < 3; ++i) {
    try {
      runSync(rt, withContext(Context::background(), failing()));
      FAIL();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "boom");
    }
  }
}

// Each round races cancel() against the start of the wait: it may come before the callback is
// registered, between that and the timer wait, or during the wait. The context has no deadline, so
// a lost cancellation would hang the test.
TEST(Async, CancellationBeforeTheWaitBeginsIsNotLost) {
  Runtime rt(4);
  rt.start();
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread other([c = cancel] { c(); });
    runSync(rt, waitDone(ctx));
    // waitDone() has returned, so the context is already cancelled and withContext() throws before
    // it starts the operation.
    EXPECT_THROW(runSync(rt, withContext(ctx, slowValue(10s, 1))), Error);
    other.join();
  }
}

TEST(Async, ChildContextsFollowParents) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  // The child gets its surface from the intermediate copy and its end from whichever comes first,
  // the parent's cancellation or its own hour.
  auto [child, cancelChild] = Context::withTimeout(parent.withSurface("cli"), 1h);
  EXPECT_EQ(child.surface(), "cli");
  EXPECT_FALSE(child.done());
  int calls = 0;
  auto reg = child.onCancel([&] { ++calls; });
  cancel();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(calls, 1);
  // The child ended with its parent, so its own cancel function finds it cancelled and runs no
  // callback again.
  cancelChild();
  EXPECT_EQ(calls, 1);
  // A deadline already past shows in err() at once, with no timer and no cancel().
  auto [expired, c2] = Context::withTimeout(Context::background(), -1s);
  EXPECT_TRUE(is(*expired.err(), errors::kDeadlineExceeded));
}

TEST(Async, ChildReleasedWhileParentCancelsDoesNotDeadlock) {
  auto [parent, cancel] = Context::withCancel(Context());
  // Keeping only the Context drops the child's cancel function, so child.reset() below releases
  // the last owner of its state.
  std::optional<Context> child = Context::withCancel(parent).first;
  bool ran = false;
  DoneRegistration reg = parent.onCancel([&] {
    child.reset();  // the child's own registration on the parent ends here
    ran = true;
  });
  // The parent's mutex is held while the callbacks run; if the child's registration locked it
  // again, this call would not return.
  cancel();
  EXPECT_TRUE(ran);
}

TEST(Async, WaitGroupResumesAtZeroAndBlockingWorkRuns) {
  Runtime rt;
  rt.start();
  WaitGroup wg;
  wg.add(2);
  auto fut = asio::co_spawn(rt.executor(), wg.wait(), asio::use_future);
  wg.done();
  // One of the two tasks is still counted, so the waiter must not have resumed.
  EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout);
  wg.done();
  fut.get();
  runSync(rt, wg.wait());  // already zero
  EXPECT_EQ(runSync(rt, runBlocking(rt.blocking(), [] { return 41 + 1; })), 42);
}

// An executor that counts its live copies, to catch one destroyed twice.
struct CountingExecutor {
  asio::io_context::executor_type inner;
  std::shared_ptr<std::atomic<int>> live;
  CountingExecutor(asio::io_context::executor_type i, std::shared_ptr<std::atomic<int>> l)
      : inner(i), live(std::move(l)) {
    ++*live;
  }
  CountingExecutor(const CountingExecutor& o) noexcept : inner(o.inner), live(o.live) { ++*live; }
  CountingExecutor& operator=(const CountingExecutor&) noexcept = default;
  ~CountingExecutor() { --*live; }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
  // execute() posts and so never runs f inline; the property already holds, and require() can
  // return a plain copy.
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  CountingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F f) const {
    asio::post(inner, std::move(f));
  }
  bool operator==(const CountingExecutor& o) const noexcept { return inner == o.inner; }
};

TEST(Async, WaitGroupWaitReleasesWhatItCopiesOnce) {
  asio::io_context io;
  auto live = std::make_shared<std::atomic<int>>(0);
  {
    asio::any_io_executor ex(CountingExecutor(io.get_executor(), live));
    WaitGroup wg;
    wg.add();
    asio::co_spawn(ex, wg.wait(), asio::detached);
    // Lets the coroutine store its handler in wg, so that done() takes the queued path and not the
    // one for a zero count.
    io.poll();
    wg.done();
    io.run();
    // An io_context that ran out of work stays stopped, and without this the next run() would
    // return at once.
    io.restart();
    asio::co_spawn(ex, wg.wait(), asio::detached);  // already zero
    io.run();
  }
  // All copies are gone by now: a leaked one would leave the number above zero, one destroyed
  // twice would take it below.
  EXPECT_EQ(live->load(), 0);
}

Task<std::pair<std::thread::id, std::thread::id>> blockingThenBack(asio::thread_pool& pool) {
  std::thread::id worker;
  // The reference stays valid because worker lives in this coroutine's frame, which is suspended
  // until the lambda has finished.
  co_await runBlocking(pool, [&worker] { worker = std::this_thread::get_id(); });
  co_return std::pair{worker, std::this_thread::get_id()};
}

TEST(Async, BlockingWorkWithoutResultRunsOnThePoolAndResumesOnTheCaller) {
  // With a single io thread, comparing thread ids is enough to tell where the coroutine resumed.
  Runtime rt(1, 1);
  rt.start();
  auto ioThread = runSync(rt, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
  auto [worker, resumed] = runSync(rt, blockingThenBack(rt.blocking()));
  EXPECT_NE(worker, ioThread);
  EXPECT_EQ(resumed, ioThread);
  EXPECT_THROW(runSync(rt, runBlocking(rt.blocking(), [] { throw Error("boom"); })), Error);
  // Captures that own memory survive the hand-over (g++ 12 once freed them twice).
  std::string big(100, 'x');
  // A string of 100 characters does not fit the in-object buffer of common libraries, so the
  // capture owns heap memory.
  EXPECT_EQ(runSync(rt, runBlocking(rt.blocking(), [big] { return big.size(); })), 100u);
}

}  // namespace
}  // namespace wendrift::async
