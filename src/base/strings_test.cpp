/*
 * Checks trimSpace and humanBytes on ordinary values and at their edges.
 */
#include "base/strings.hpp"

#include <gtest/gtest.h>

namespace wendrift {
namespace {

TEST(TrimSpace, DropsAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace(" \t image/png \r\n"), "image/png");
  EXPECT_EQ(trimSpace("a b"), "a b");
  // With nothing but white space there is no first character to keep, a path of its own in
  // trimSpace.
  EXPECT_EQ(trimSpace(" \v\f "), "");
  EXPECT_EQ(trimSpace(""), "");
}

}  // namespace
}  // namespace wendrift

namespace wendrift {
namespace {

TEST(HumanBytes, SwitchesUnitsAtOneKiBAndOneMiB) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  // Each unit limit is tested with the value just below it; 1536 is 1.5 KB and shows the rounding
  // to whole KB.
  for (auto c : std::initializer_list<Case>{{0, "0 B"},
                                            {1023, "1023 B"},
                                            {1024, "1 KB"},
                                            {1536, "2 KB"},
                                            {1048575, "1024 KB"},
                                            {1048576, "1.0 MB"},
                                            {5 * 1048576 + 524288, "5.5 MB"}})
    EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace wendrift
