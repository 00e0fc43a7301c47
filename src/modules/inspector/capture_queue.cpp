#include "modules/inspector/capture_queue.hpp"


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
