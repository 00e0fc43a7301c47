/*
 * Grants a lock to one coroutine at a time and queues the rest as completion handlers, so no
 * thread blocks while they wait. The Guard from lock calls unlock when destroyed, which frees the
 * lock or passes it to the oldest waiter.
 */
#include "modules/tunnel/wire/async_lock.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendrift::tunnel::wire {

namespace asio = boost::asio;

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  co_await acquire(co_await asio::this_coro::executor);
  co_return Guard(this);
}

// A plain function, so the initiation is no temporary of a co_await
// expression (g++ 12 destroys those twice).
asio::awaitable<void> AsyncLock::acquire(asio::any_io_executor ex) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, ex](auto handler) {
        std::unique_lock lk(mu_);
        if (!held_) {
          held_ = true;
          lk.unlock();
          // Posted rather than called, so the handler never runs inside its own initiation.
          asio::post(ex, std::move(handler));
          return;
        }
        waiters_.emplace_back(ex, std::move(handler));
      },
      asio::use_awaitable);
}

void AsyncLock::unlock() {
  std::unique_lock lk(mu_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // held_ stays true during the handover, so a newcomer cannot overtake this waiter.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lk.unlock();
  asio::post(next.first, std::move(next.second));
}

}  // namespace wendrift::tunnel::wire
