#pragma once
// A lock that suspends instead of blocking a thread, so a frame's writes can
// stay together without holding a mutex across co_await.

#include <deque>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace wendrift::tunnel::wire {

class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock* l) : l_(l) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (l_) l_->unlock();
    }

   private:
    AsyncLock* l_;
  };

  boost::asio::awaitable<Guard> lock();

 private:
  boost::asio::awaitable<void> acquire(boost::asio::any_io_executor ex);
  void unlock();
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::pair<boost::asio::any_io_executor, boost::asio::any_completion_handler<void()>>> waiters_;
};

}  // namespace wendrift::tunnel::wire
