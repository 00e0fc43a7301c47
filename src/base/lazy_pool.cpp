/*
 * Creates the pool under the mutex on first request.
 */
#include "base/lazy_pool.hpp"

namespace wendrift::async {

boost::asio::thread_pool& LazyPool::get() {
  std::lock_guard lock(mu_);
  if (!pool_) pool_ = std::make_unique<boost::asio::thread_pool>(threads_);
  return *pool_;
}

void LazyPool::join() {
  boost::asio::thread_pool* pool = nullptr;
  {
    // The lock covers only the pointer read: queued work may call get(), which would deadlock if
    // join() waited while holding the mutex.
    std::lock_guard lock(mu_);
    pool = pool_.get();
  }
  if (pool) pool->join();
}

bool LazyPool::started() const {
  std::lock_guard lock(mu_);
  return pool_ != nullptr;
}

}  // namespace wendrift::async
