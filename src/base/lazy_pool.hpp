#pragma once
// A thread pool whose threads start with its first use, so a feature that
// never runs costs an idle daemon no threads.

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/thread_pool.hpp>

namespace wendrift::async {

class LazyPool {
 public:
  explicit LazyPool(std::size_t threads) : threads_(threads) {}
  // Waits for the work queued, as join() does.
  ~LazyPool() { join(); }
  LazyPool(const LazyPool&) = delete;
  LazyPool& operator=(const LazyPool&) = delete;

  // The pool, its threads started on the first call. Any thread may call it.
  boost::asio::thread_pool& get();
  // Waits until the work queued has run; nothing when never started.
  void join();
  bool started() const;

 private:
  const std::size_t threads_;
  mutable std::mutex mu_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace wendrift::async
