#include "forwarding/body_copy.hpp"

#include <gtest/gtest.h>

namespace wendrift::forwarding {
namespace {

TEST(BodyCopy, KeepsUpToTheLimitAndCountsEverything) {
  BodyCopy under(10);
  under.add("12345");
  under.add("6789");
  EXPECT_EQ(under.kept(), "123456789");
  EXPECT_TRUE(under.saved());
  EXPECT_EQ(under.total(), 9);

  BodyCopy exact(4);
  exact.add("abcd");
  EXPECT_TRUE(exact.exceeded());
  EXPECT_FALSE(exact.saved()) << "a body of exactly the limit is not saved";

  BodyCopy over(4);
  over.add("ab");
  over.add("cdefgh");
  over.add("ij");
  EXPECT_EQ(over.kept(), "abcd");
  EXPECT_EQ(over.total(), 10);
  EXPECT_FALSE(BodyCopy(4).saved()) << "nothing kept, nothing saved";
  EXPECT_FALSE(BodyCopy(-1).saved()) << "a negative limit keeps nothing";
}

}  // namespace
}  // namespace wendrift::forwarding
