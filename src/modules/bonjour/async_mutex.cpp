/*
 * Suspends a coroutine until the lock is its own, without blocking its thread. mu_ only covers the
 * flag and the queue; handlers are posted, so they never run under it.
 */
#include "modules/bonjour/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendrift::modules::bonjour {

namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto fallback = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, fallback](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler, fallback);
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
  Guard g(this);
  co_return g;
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // locked_ stays true while ownership passes to the oldest waiter, so a newcomer cannot slip in:
  // with B and C queued, B goes next, then C.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  asio::post(next.first, std::move(next.second));
}

}  // namespace wendrift::modules::bonjour
