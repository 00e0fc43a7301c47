#include "base/strings.hpp"

#include <gtest/gtest.h>

namespace wendrift {
namespace {

TEST(TrimSpace, DropsAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace(" \t image/png \r\n"), "image/png");
  EXPECT_EQ(trimSpace("a b"), "a b");
  EXPECT_EQ(trimSpace(" \v\f "), "");
  EXPECT_EQ(trimSpace(""), "");
}

}  // namespace
}  // namespace wendrift
