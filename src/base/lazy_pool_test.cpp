/*
 * Checks that a pool starts only through get() and that join() waits for posted work.
 */
#include "base/lazy_pool.hpp"

#include <atomic>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace wendrift::async {
namespace {

TEST(LazyPool, StartsOnFirstUseAndJoinWaitsForItsWork) {
  LazyPool unused(2);
  EXPECT_FALSE(unused.started());
  unused.join();  // never started: returns at once

  LazyPool pool(2);
  // Atomic because two pool threads may increment it at the same time.
  std::atomic<int> ran = 0;
  for (int i = 0; i < 10; ++i) boost::asio::post(pool.get(), [&ran] { ++ran; });
  EXPECT_TRUE(pool.started());
  EXPECT_EQ(&pool.get(), &pool.get());
  pool.join();
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace wendrift::async
