/*
 * Checks both ways bytes enter a BodyCopy, copied by add or taken over as a block by adopt, and
 * that the order, the total and the saved flag come out right when the two are mixed.
 */
#include "forwarding/body_copy.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace wendrift::forwarding {
namespace {

TEST(BodyCopy, KeepsUpToTheLimitAndCountsEverything) {
  BodyCopy under(10);
  under.add("12345");
  under.add("6789");
  EXPECT_EQ(under.kept().join(), "123456789");
  EXPECT_TRUE(under.saved());
  EXPECT_EQ(under.total(), 9);

  // Four bytes at a limit of 4 are all kept, yet reaching the limit already sets exceeded.
  BodyCopy exact(4);
  exact.add("abcd");
  EXPECT_TRUE(exact.exceeded());
  EXPECT_FALSE(exact.saved()) << "a body of exactly the limit is not saved";

  // The second add has room for two of its six bytes and sets exceeded; "ij" is then only counted,
  // so the total is 2 + 6 + 2 = 10.
  BodyCopy over(4);
  over.add("ab");
  over.add("cdefgh");
  over.add("ij");
  EXPECT_EQ(over.kept().join(), "abcd");
  EXPECT_EQ(over.total(), 10);
  EXPECT_FALSE(BodyCopy(4).saved()) << "nothing kept, nothing saved";
  EXPECT_FALSE(BodyCopy(-1).saved()) << "a negative limit keeps nothing";
}

// Large pieces kept whole are taken in their blocks, anything else copied.
TEST(BodyCopy, TakesALargePieceItKeepsWholeInItsBlock) {
  const std::size_t big = BodyCopy::kAdoptedPiece;
  struct Case {
    const char* name;
    std::int64_t limit;
    std::size_t before, piece;
    bool adopts;
  };
  // The sum must stay below the limit: 0 + 32768 at a limit of 32768 is refused. At limit 0 even
  // the empty add sets exceeded.
  for (Case c : {Case{"a large piece under the limit", 10 * kBodyBlock, 0, big, true},
                 Case{"after copied bytes", 10 * kBodyBlock, 5, kBodyBlock, true},
                 Case{"a small piece", 10 * kBodyBlock, 0, big - 1, false},
                 Case{"one that would reach the limit", static_cast<std::int64_t>(big), 0, big, false},
                 Case{"nothing kept at all", 0, 0, big, false}}) {
    SCOPED_TRACE(c.name);
    BodyCopy copy(c.limit);
    copy.add(std::string(c.before, 'a'));
    EXPECT_EQ(copy.adopts(c.piece), c.adopts);
  }

  BodyCopy copy(10 * kBodyBlock);
  copy.add("head ");
  char* block = new char[big];
  std::memset(block, 'b', big);
  // The copy owns the block from here; the release function has to match the new[] above.
  copy.adopt(block, big, [](char* b) { delete[] b; });
  copy.add(" tail");
  EXPECT_EQ(copy.total(), static_cast<std::int64_t>(big + 10));
  EXPECT_EQ(copy.kept().join(), "head " + std::string(big, 'b') + " tail");
  EXPECT_TRUE(copy.saved());
}

}  // namespace
}  // namespace wendrift::forwarding
