#pragma once
// A lock that tasks await instead of blocking their thread, so a holder may
// suspend (a pause, a frame written in several sends) while others queue in
// arrival order.

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace wendrift::async {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  boost::asio::awaitable<Guard> lock();

 private:
  auto acquire();
  void unlock();

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::pair<boost::asio::any_io_executor, boost::asio::any_completion_handler<void()>>> waiters_;
};

}  // namespace wendrift::async
