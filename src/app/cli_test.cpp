/*
 * Checks that global flags are found in any position and that the other words keep their order.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace wendrift::app {
namespace {

TEST(GlobalOptions, FlagsAnywhereAndOutputTakesItsWord) {
  // "-V" and "--output=json" equal no known flag exactly, so both remain words.
  auto o = parseGlobalOptions({"-v", "start", "--output", "json", "-d", "x", "--ephemeral", "-V", "--output=json"});
  EXPECT_TRUE(o.verbose && o.json && o.detach && o.ephemeral);
  EXPECT_FALSE(o.help || o.acceptTerms);
  EXPECT_EQ(o.words, (std::vector<std::string>{"start", "x", "-V", "--output=json"}));
  // A trailing --output has no value to take and is simply dropped.
  auto p = parseGlobalOptions({"stop", "--output", "text", "--output"});
  EXPECT_FALSE(p.json);
  EXPECT_EQ(p.words, std::vector<std::string>{"stop"});
}

}  // namespace
}  // namespace wendrift::app
