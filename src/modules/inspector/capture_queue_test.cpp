#include "modules/inspector/capture_queue.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace wendrift::inspector {
namespace {

CapturedExchange exchange(std::string id) {
  CapturedExchange x;
  x.request.id = std::move(id);
  return x;
}

// The first exchange holds the writer until released, so what is pushed
// meanwhile piles up in the queue.
struct HeldSink {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> seen;
  std::thread::id writer;

  CaptureQueue::Sink sink() {
    return [this](CapturedExchange x) {
      bool first;
      {
        std::lock_guard lock(mu);
        first = seen.empty();
        seen.push_back(x.request.id);
        writer = std::this_thread::get_id();
      }
      if (first) released.wait();
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(CaptureQueue, StoresInOrderOffTheCallerAndDropsTheOldestBeyondItsBound) {
  HeldSink held;
  CaptureQueue queue(2, held.sink());
  queue.push(exchange("a"));
  ASSERT_TRUE(testing::eventually([&] { return held.snapshot().size() == 1; }));
  for (auto id : {"b", "c", "d", "e"}) queue.push(exchange(id));
  EXPECT_EQ(queue.dropped(), 2u);
  held.release.set_value();
  ASSERT_TRUE(testing::eventually([&] { return held.snapshot().size() == 3; }));
  EXPECT_EQ(held.snapshot(), (std::vector<std::string>{"a", "d", "e"}));
  EXPECT_NE(held.writer, std::this_thread::get_id());

  // A later push starts the writer again.
  queue.push(exchange("f"));
  ASSERT_TRUE(testing::eventually([&] { return held.snapshot().size() == 4; }));
}

}  // namespace
}  // namespace wendrift::inspector
