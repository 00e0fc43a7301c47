/*
 * Tests passwords and ids, partly with the real random source and partly with a scripted one whose
 * bytes fix the expected text exactly.
 */
#include "namegen/secrets.hpp"

#include <set>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace wendrift::namegen {
namespace {

// Plays the given bytes in order, then fails.
RandomSource bytes(std::vector<unsigned char> data) {
  // Shared, because std::function may be copied on the way: all copies then go on from the same
  // position instead of replaying the first bytes.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](unsigned char* buf, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      if (*pos >= data.size()) return false;
      buf[i] = data[(*pos)++];
    }
    return true;
  };
}

TEST(Password, UsesOnlyTheAlphabetAndReachesAllOfIt) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto p = password();
    ASSERT_EQ(p.size(), 20u);
    for (char c : p) {
      EXPECT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << p;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 56u);
  EXPECT_EQ(seen.count('l') + seen.count('o') + seen.count('I') + seen.count('O') + seen.count('0') +
                seen.count('1'),
            0u);
}

TEST(Password, DiscardsBytesFrom224AndMapsTheRestModulo56) {
  // 224 and 255 are drawn again; 0 → 'a', 55 → '9', 56 → 'a', 223 → '9'.
  std::vector<unsigned char> data{224, 255, 0, 55, 56, 223};
  while (data.size() < 22) data.push_back(1);
  // Of the 22 bytes two are refused, which leaves exactly the 20 needed. One more refusal would
  // exhaust the source and throw.
  auto p = password(bytes(data));
  EXPECT_EQ(p.substr(0, 4), "a9a9");
  EXPECT_EQ(p.substr(4), std::string(16, 'b'));
}

// Three usable bytes arrive before the failure; the call must throw and not return three
// characters.
TEST(Password, AFailingSourceFailsInsteadOfGivingAWeakPassword) {
  EXPECT_THROW(password(bytes({1, 2, 3})), Error);
}

TEST(SetupID, IsThePrefixAndSixteenLowerCaseHexDigits) {
  // The leading 0x00 must appear as "00", as each byte always takes two digits.
  auto id = setupID("mcp-", bytes({0x00, 0x1f, 0xa0, 0xff, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(id, "mcp-001fa0ff12345678");
  EXPECT_NE(setupID("cli-"), setupID("cli-"));
}

}  // namespace
}  // namespace wendrift::namegen
