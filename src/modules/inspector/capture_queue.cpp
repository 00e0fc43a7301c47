#include "modules/inspector/capture_queue.hpp"

#include <boost/asio/post.hpp>

#include "base/spawn.hpp"

namespace wendrift::inspector {

CaptureQueue::CaptureQueue(std::size_t bound, Sink sink) : bound_(bound > 0 ? bound : 1), sink_(std::move(sink)) {}

CaptureQueue::~CaptureQueue() {
  std::unique_ptr<boost::asio::thread_pool> writer;
  {
    std::lock_guard lock(mu_);
    queued_.clear();
    writer.swap(writer_);
  }
  if (!writer) return;
  writer->stop();
  writer->join();
}

void CaptureQueue::push(CapturedExchange x) {
  {
    std::lock_guard lock(mu_);
    if (queued_.size() >= bound_) {
      queued_.pop_front();
      ++dropped_;
    }
    queued_.push_back(std::move(x));
    if (draining_) return;
    draining_ = true;
    if (!writer_) writer_ = std::make_unique<boost::asio::thread_pool>(1);
    // The queue outlives its writer thread, so the handler may hold it plainly.
    boost::asio::post(*writer_, [this] { drain(); });
  }
}

std::uint64_t CaptureQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void CaptureQueue::drain() {
  for (;;) {
    std::deque<CapturedExchange> batch;
    {
      std::lock_guard lock(mu_);
      if (queued_.empty()) {
        draining_ = false;
        return;
      }
      batch.swap(queued_);
    }
    for (auto& x : batch) {
      // Nothing may leave a posted handler; a failed push costs only its record.
      try {
        sink_(std::move(x));
      } catch (...) {
        async::logTaskFailure(async::taskFailureLog(), "capture push", std::current_exception());
      }
    }
  }
}

}  // namespace wendrift::inspector
