#include "base/event_loops.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/strand.hpp"

namespace wendrift::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::thread::id threadOf(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> where;
  asio::post(ex, [&] { where.set_value(std::this_thread::get_id()); });
  return where.get_future().get();
}

TEST(EventLoops, EachLoopRunsOnAThreadOfItsOwnThatStaysTheSame) {
  EventLoops loops(3);
  loops.start();
  auto exs = loops.executors();
  ASSERT_EQ(exs.size(), 3u);
  std::set<std::thread::id> threads;
  for (auto& ex : exs) {
    auto first = threadOf(ex);
    EXPECT_EQ(threadOf(ex), first);
    EXPECT_NE(first, std::this_thread::get_id());
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);
}

// A connection on a loop runs on the loop itself; anywhere else it needs a
// strand, since several threads may run that context.
TEST(EventLoops, AConnectionOnALoopTakesNoStrandAndOneElsewhereDoes) {
  using Strand = asio::strand<asio::any_io_executor>;
  EventLoops loops(1);
  asio::any_io_executor loop = loops.executors().front();
  asio::io_context shared;
  asio::any_io_executor elsewhere = shared.get_executor();
  struct Case {
    const char* name;
    asio::any_io_executor given;
    bool wantStrand;
    const asio::any_io_executor& under;
  } cases[] = {
      {"a loop", loop, false, loop},
      {"a strand on a loop", asio::make_strand(loop), false, loop},
      {"another context", elsewhere, true, elsewhere},
      {"a strand on another context", asio::make_strand(elsewhere), true, elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::any_io_executor got = ownSerialExecutor(c.given);
    const auto* strand = got.target<Strand>();
    ASSERT_EQ(strand != nullptr, c.wantStrand);
    EXPECT_EQ(strand ? strand->get_inner_executor() : got, c.under);
    if (strand) {
      EXPECT_NE(got, c.given);  // its own, not the one it was given
    }
  }
}

TEST(EventLoops, WorkLeftQueuedAtStopRunsInTheDrainNotLater) {
  EventLoops loops(2);
  loops.start();
  loops.stop();
  auto ran = std::make_shared<int>(0);
  for (auto& ex : loops.executors()) asio::post(ex, [ran] { ++*ran; });
  loops.drain(1s);
  EXPECT_EQ(*ran, 2);
}

// A task ending on one side hands its last step to the other, back and
// forth: every step runs in the drain, none is left queued.
TEST(EventLoops, DrainTogetherRunsStepsHandedBetweenControlAndTheLoops) {
  asio::io_context control;
  EventLoops loops(2);
  loops.start();
  loops.stop();
  auto loopEx = loops.executors()[1];
  auto steps = std::make_shared<int>(0);
  std::function<void()> onControl, onLoop;
  onControl = [&] {
    if (++*steps < 7) asio::post(loopEx, onLoop);
  };
  onLoop = [&] {
    if (++*steps < 7) asio::post(control, onControl);
  };
  asio::post(loopEx, onLoop);
  drainTogether(control, loops, 5s);
  EXPECT_EQ(*steps, 7);
}

// The daemon starts its loops only once the proxy listens: what was handed
// a loop before then must run when it starts, and a start racing the
// shutdown must not bring threads back.
TEST(EventLoops, WorkPostedBeforeStartRunsOnceStartedAndAStartAfterStopStartsNothing) {
  EventLoops loops(2);
  auto exs = loops.executors();
  std::promise<std::thread::id> early;
  asio::post(exs[1], [&] { early.set_value(std::this_thread::get_id()); });
  auto ran = early.get_future();
  EXPECT_EQ(ran.wait_for(50ms), std::future_status::timeout);
  loops.start();
  loops.start();
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.get(), threadOf(exs[1]));

  loops.stop();
  loops.start();
  auto late = std::make_shared<std::promise<void>>();
  asio::post(exs[0], [late] { late->set_value(); });
  EXPECT_EQ(late->get_future().wait_for(50ms), std::future_status::timeout);
}

TEST(EventLoops, TheEnvironmentMayLowerTheCountButNotRaiseIt) {
  const unsigned cores = defaultEventLoopCount();
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, kMaxEventLoops);
  struct Case {
    const char* value;
    unsigned want;
  };
  const Case cases[] = {{"1", 1}, {"999", cores}, {"0", cores}, {"-2", cores}, {"2x", cores}, {"", cores}};
  const std::string name(kEventLoopsEnv);
  for (const auto& c : cases) {
    ::setenv(name.c_str(), c.value, 1);
    EXPECT_EQ(defaultEventLoopCount(), c.want) << "value \"" << c.value << "\"";
  }
  ::unsetenv(name.c_str());
}

TEST(EventLoops, TheCountFollowsTheCpusTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  unsigned pinned = defaultEventLoopCount();
  ::sched_setaffinity(0, sizeof all, &all);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(defaultEventLoopCount(), std::min<unsigned>(CPU_COUNT(&all), kMaxEventLoops));
}

}  // namespace
}  // namespace wendrift::async
