#include "modules/inspector/capture_queue.hpp"

#include <utility>

#include "base/spawn.hpp"

namespace wendrift::inspector {

CaptureQueue::CaptureQueue(std::size_t bound, Sink sink, std::chrono::milliseconds gather)
    : bound_(bound > 0 ? bound : 1), sink_(std::move(sink)), gather_(gather) {}

CaptureQueue::~CaptureQueue() {
  std::unique_ptr<boost::asio::thread_pool> writer;
  std::unique_ptr<boost::asio::steady_timer> wake;
  {
    std::lock_guard lock(mu_);
    queued_.clear();
    writer.swap(writer_);
    wake.swap(wake_);
  }
  if (!writer) return;
  writer->stop();
  writer->join();
  wake.reset();  // before the pool its service lives in
}

void CaptureQueue::push(CapturedExchange&& x) {
  auto node = std::make_unique<CapturedExchange>(std::move(x));
  Node droppedNode;  // freed after the lock
  {
    std::lock_guard lock(mu_);
    if (queued_.size() - head_ >= bound_) {
      droppedNode = std::move(queued_[head_++]);
      ++dropped_;
      // Once a bound's worth of slots was dropped they go, moving no more
      // than a bound of waiting ones.
      if (head_ >= bound_) {
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
    }
    queued_.push_back(std::move(node));
    if (draining_) return;
    draining_ = true;
    if (!writer_) {
      writer_ = std::make_unique<boost::asio::thread_pool>(1);
      wake_ = std::make_unique<boost::asio::steady_timer>(writer_->get_executor());
    }
    // The queue outlives its writer thread, so the handler may hold it
    // plainly. The timer is touched under mu_ only.
    wake_->expires_after(gather_);
    wake_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) drain();
    });
  }
}

std::uint64_t CaptureQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void CaptureQueue::drain() {
  for (;;) {
    std::vector<Node> batch;
    std::size_t first = 0;
    {
      std::lock_guard lock(mu_);
      if (queued_.size() == head_) {
        queued_.clear();
        head_ = 0;
        draining_ = false;
        return;
      }
      batch.swap(queued_);
      queued_.swap(spare_);
      first = std::exchange(head_, 0);
    }
    // Nothing may leave a posted handler.
    try {
      sink_(Batch(batch).subspan(first));
    } catch (...) {
      async::logTaskFailure(async::taskFailureLog(), "capture push", std::current_exception());
    }
    batch.clear();
    std::lock_guard lock(mu_);
    if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
  }
}

}  // namespace wendrift::inspector
