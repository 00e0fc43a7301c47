/*
 * Checks the word lists and the draw behind them, using the real random source for coverage and
 * scripted ones for the failing and refused draws that chance would hardly produce.
 */
#include "namegen/namegen.hpp"

#include <cstring>
#include <set>

#include <gtest/gtest.h>

namespace wendrift::namegen {
namespace {

TEST(RandomWords, DrawsEveryWordOfBothLists) {
  std::set<std::string> adjectives, nouns;
  // With 40 words a list, the chance that 4000 draws miss a given word is about 1 in 10^44.
  for (int i = 0; i < 4000; ++i) {
    auto [a, n] = randomWords();
    adjectives.insert(a);
    nouns.insert(n);
  }
  EXPECT_EQ(adjectives, std::set<std::string>(kAdjectives.begin(), kAdjectives.end()));
  EXPECT_EQ(nouns, std::set<std::string>(kNouns.begin(), kNouns.end()));
}

TEST(RandomWords, EveryJoinIsADNSLabel) {
  for (auto* list : {&kAdjectives, &kNouns})
    for (const char* w : *list) {
      size_t len = std::strlen(w);
      EXPECT_TRUE(len >= 3 && len <= 7) << w;
      for (size_t i = 0; i < len; ++i) EXPECT_TRUE(w[i] >= 'a' && w[i] <= 'z') << w;
    }
  // A repeated word would shrink the set, and would also be drawn twice as often as the others.
  EXPECT_EQ(std::set<std::string>(kAdjectives.begin(), kAdjectives.end()).size(), 40u);
  EXPECT_EQ(std::set<std::string>(kNouns.begin(), kNouns.end()).size(), 40u);
}

// The clock stands in here, so only membership in the lists can be checked, not which words come
// out.
TEST(RandomWords, AFailingSourceStillGivesListWords) {
  RandomSource failing = [](unsigned char*, size_t) { return false; };
  auto [a, n] = randomWords(failing);
  EXPECT_NE(std::find(kAdjectives.begin(), kAdjectives.end(), a), kAdjectives.end());
  EXPECT_NE(std::find(kNouns.begin(), kNouns.end(), n), kNouns.end());
}

TEST(RandInt, SkipsValuesThatWouldFavourSmallResults) {
  // The top of the range is refused; the next draw decides.
  std::vector<uint64_t> draws{UINT64_MAX, 41};
  size_t next = 0;
  RandomSource scripted = [&](unsigned char* buf, size_t len) {
    std::memcpy(buf, &draws[next++], len);
    return true;
  };
  // UINT64_MAX lies above the limit and is skipped; 41 % 40 gives 1.
  EXPECT_EQ(randInt(40, scripted), 1u);
  EXPECT_EQ(next, 2u);
}

}  // namespace
}  // namespace wendrift::namegen
