#include "modules/inspector/capture_queue.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace wendrift::inspector {
namespace {

CapturedExchange exchange(std::string id) {
  CapturedExchange x;
  models::CapturedRequest r;
  r.id = std::move(id);
  x.request = models::PackedRequest::pack(r);
  return x;
}

// The first batch holds the writer until released, so what is pushed
// meanwhile piles up in the queue.
struct HeldSink {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> seen;
  std::thread::id writer;

  CaptureQueue::Sink sink() {
    return [this](CaptureQueue::Batch batch) {
      bool first;
      {
        std::lock_guard lock(mu);
        first = seen.empty();
        for (auto& x : batch) seen.emplace_back(x->request.id());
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

// Dropped slots are reclaimed as pushes go on; whatever the count, the
// newest `bound` wait in order, and batches after it reuse the queue's room.
TEST(CaptureQueue, ManyDropsKeepTheNewestInOrder) {
  for (int pushes : {3, 4, 7, 20}) {
    HeldSink held;
    CaptureQueue queue(3, held.sink());
    queue.push(exchange("first"));
    ASSERT_TRUE(testing::eventually([&] { return held.snapshot().size() == 1; }));
    for (int i = 0; i < pushes; ++i) queue.push(exchange(std::to_string(i)));
    EXPECT_EQ(queue.dropped(), static_cast<std::uint64_t>(pushes - 3)) << pushes;
    held.release.set_value();
    std::vector<std::string> want{"first"};
    for (int i = pushes - 3; i < pushes; ++i) want.push_back(std::to_string(i));
    ASSERT_TRUE(testing::eventually([&] { return held.snapshot().size() == 4; }));
    for (auto id : {"x", "y"}) queue.push(exchange(id));
    want.insert(want.end(), {"x", "y"});
    ASSERT_TRUE(testing::eventually([&] { return held.snapshot().size() == 6; }));
    EXPECT_EQ(held.snapshot(), want) << pushes;
  }
}

}  // namespace
}  // namespace wendrift::inspector
