/*
 * Hands captured exchanges to the inspector in batches, with draining_ making sure that one drain
 * at a time is posted or running.
 */
#include "forwarding/capture_queue.hpp"

#include <boost/asio/post.hpp>

#include "base/spawn.hpp"
#include "modules/inspector/inspector_module.hpp"

namespace wendrift::forwarding {

void CaptureQueue::push(const boost::asio::any_io_executor& ex, CapturedExchange x) {
  {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(x));
    if (draining_) return;
    draining_ = true;
  }
  boost::asio::post(ex, [self = shared_from_this()] { self->drain(); });
}

void CaptureQueue::drain() {
  for (;;) {
    std::vector<CapturedExchange> batch;
    {
      std::lock_guard lock(mu_);
      if (queued_.empty()) {
        // Cleared under the same lock as the empty check, so a concurrent push is either seen here
        // or starts a new drain.
        draining_ = false;
        return;
      }
      // Taking the whole batch lets the inspector calls run without the lock.
      batch.swap(queued_);
    }
    for (auto& x : batch) {
      // Nothing may leave a posted handler; a failed push costs only its record.
      try {
        insp_->pushRequest(std::move(x.request), std::move(x.requestBody));
        insp_->pushResponse(std::move(x.response), std::move(x.responseBody));
      } catch (...) {
        async::logTaskFailure(async::taskFailureLog(), "capture push", std::current_exception());
      }
    }
  }
}

}  // namespace wendrift::forwarding
