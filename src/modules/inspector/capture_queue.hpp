#pragma once
// Finished exchanges on their way into the capture store. The data path
// only queues them; a writer thread of the queue's own takes what has
// gathered, in order, so the store's lock and its body files never hold up
// a connection. The writer is woken once per gathering pause, not once per
// exchange, so a busy proxy pays one wake-up for a whole batch.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "models/captured_body.hpp"
#include "models/packed_capture.hpp"

namespace wendrift::inspector {

struct CapturedExchange {
  models::PackedRequest request;
  models::CapturedBody requestBody;
  models::PackedResponse response;
  models::CapturedBody responseBody;
};

class CaptureQueue {
 public:
  // An exchange waits in a node of its own, made before the lock is taken:
  // moving its records into a slot under the lock held every other loop's
  // push up long enough for them to queue on the mutex in the kernel.
  using Node = std::unique_ptr<CapturedExchange>;
  // What gathered, oldest first; the sink may move out of the exchanges.
  // Taking them a batch at a time lets it ask once what each batch needs
  // (who listens, the store's lock).
  using Batch = std::span<const Node>;
  using Sink = std::function<void(Batch)>;

  // At most `bound` exchanges wait; beyond it the oldest waiting one is
  // dropped, as the store would have evicted it anyway. The writer thread
  // starts with the first push, and takes what gathered `gather` after the
  // push that found it idle.
  CaptureQueue(std::size_t bound, Sink sink, std::chrono::milliseconds gather = kGather);
  static constexpr std::chrono::milliseconds kGather{2};
  // Waits for a batch under way; what still waits is dropped.
  ~CaptureQueue();
  CaptureQueue(const CaptureQueue&) = delete;
  CaptureQueue& operator=(const CaptureQueue&) = delete;

  void push(CapturedExchange&& x);
  // Exchanges dropped for a full queue since the start.
  std::uint64_t dropped() const;

 private:
  void drain();

  const std::size_t bound_;
  const Sink sink_;
  const std::chrono::milliseconds gather_;
  mutable std::mutex mu_;
  // Waiting from head_ on; the slots before it were dropped. The writer
  // hands back the batch it emptied, so the two vectors' room is reused.
  std::vector<Node> queued_;
  std::size_t head_ = 0;
  std::vector<Node> spare_;
  bool draining_ = false;
  std::uint64_t dropped_ = 0;
  // Last, so it is joined before the rest goes; the timer runs on it.
  std::unique_ptr<boost::asio::thread_pool> writer_;
  std::unique_ptr<boost::asio::steady_timer> wake_;
};

}  // namespace wendrift::inspector
