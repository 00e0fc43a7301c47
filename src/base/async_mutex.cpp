#include "base/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendrift::async {

namespace asio = boost::asio;

// Takes nothing that needs destroying: g++ 12 destroys the temporaries of
// a co_await expression twice.
auto AsyncMutex::acquire() {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // An awaiting coroutine's handler always names its executor.
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        std::unique_lock lock(mu_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        waiters_.emplace_back(ex, std::move(handler));
      },
      asio::use_awaitable);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await acquire();
  Guard g(this);
  co_return g;
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  asio::post(next.first, std::move(next.second));
}

}  // namespace wendrift::async
