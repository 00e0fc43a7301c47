/*
 * Drives basicAuthPasses with literal Authorization values, first with no enabled entry and then
 * against a list mixing disabled, unset and enabled switches.
 */
#include "forwarding/basic_auth.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace wendrift::forwarding {
namespace {

TEST(BasicAuth, WithoutEnabledEntriesEveryRequestPasses) {
  EXPECT_TRUE(basicAuthPasses({}, ""));
  EXPECT_TRUE(basicAuthPasses({{"u", "p", false}}, ""));
}

TEST(BasicAuth, OnlyTheExactBasicCredentialsOfAnEnabledEntryPass) {
  // The unset switch of "u" counts as on, so "Basic dTpw" passes through it. "off" is tried with
  // its right password, so only its switch can reject it. The password "a:b" shows the split at
  // the first ':': "v:a:b" gives "v" and "a:b", while "v:a" gives the password "a" and fails.
  std::vector<configstore::BasicAuth> entries{{"off", "x", false}, {"u", "p", std::nullopt}, {"v", "a:b", true}};
  struct Case {
    std::string authorization;
    bool pass;
  } cases[] = {
      {"Basic dTpw", true},                                  // u:p
      {"Basic " + base64Encode("v:a:b"), true},              // a password holding ':' is compared whole
      {"Basic " + base64Encode("v:a"), false},
      {"Basic " + base64Encode("off:x"), false},             // a disabled entry never matches
      {"Basic dTpw=", false},                                // bad padding
      {"Basic dTpwcQ==", false},                             // u:pq
      {"Basic " + base64Encode("up"), false},                // no ':'
      {"Basic ", false},
      {"basic dTpw", false},                                 // the scheme's case counts
      {"Bearer dTpw", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(basicAuthPasses(entries, c.authorization), c.pass) << c.authorization;
}

}  // namespace
}  // namespace wendrift::forwarding
