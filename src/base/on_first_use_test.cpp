/*
 * Checks that the maker runs on first use, once for all threads, and again after a failure.
 */
#include "base/on_first_use.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wendrift {
namespace {

TEST(OnFirstUseTest, MakesTheValueOnceForAllThreadsAndOnlyWhenAsked) {
  std::atomic<int> makes{0};
  OnFirstUse<std::vector<int>> value([&] {
    ++makes;
    return std::vector<int>{1, 2, 3};
  });
  EXPECT_EQ(makes, 0);

  std::vector<std::thread> threads;
  // Each of the eight threads adds 1 + 3 = 4, so a total of 32 shows that all saw the finished
  // vector.
  std::atomic<int> sums{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { sums += value.get().at(0) + value.get().at(2); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(makes, 1);
  EXPECT_EQ(sums, 8 * 4);
}

TEST(OnFirstUseTest, AFailedMakeIsTriedAgainOnTheNextUse) {
  int attempts = 0;
  OnFirstUse<int> value([&] {
    // An exception leaves the once_flag unset, so the second get() runs the maker again.
    if (++attempts == 1) throw std::runtime_error("Loading CA file x: no such file");
    return 7;
  });
  EXPECT_THROW(value.get(), std::runtime_error);
  EXPECT_EQ(value.get(), 7);
  EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace wendrift
