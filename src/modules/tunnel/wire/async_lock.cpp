#include "modules/tunnel/wire/async_lock.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendrift::tunnel::wire {

namespace asio = boost::asio;

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, ex](auto handler) {
        std::unique_lock lk(mu_);
        if (!held_) {
          held_ = true;
          lk.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        waiters_.emplace_back(ex, std::move(handler));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

void AsyncLock::unlock() {
  std::unique_lock lk(mu_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lk.unlock();
  asio::post(next.first, std::move(next.second));
}

}  // namespace wendrift::tunnel::wire
