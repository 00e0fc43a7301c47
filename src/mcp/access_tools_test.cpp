/*
 * Runs the three access tools by name against a caller that gives prepared answers and records
 * what it was sent. The tests compare both sides of a call, the parameters that went to the daemon
 * and the text that came back, and check that argument errors stop a tool before it calls
 * anything.
 */
#include "mcp/access_tools.hpp"

#include <gtest/gtest.h>

#include "mcp/tool_fixture_test.hpp"
#include "namegen/secrets.hpp"

namespace wendrift::mcp {
namespace {

namespace bj = boost::json;
using testing::configWith;
using testing::ToolTest;

class AccessToolsTest : public ToolTest {};

TEST_F(AccessToolsTest, SetPasswordSendsAnInlinePolicyForTheURLAsGiven) {
  caller->answer("tunnel.policy.set", R"({"status":"ok"})");
  // "Password" with a capital shows that argument names match in any letter case, while the URL
  // must keep its own case in both the request and the reply.
  EXPECT_EQ(run("set_password", R"({"url":"HTTPS://A.test/x","Password":"my own pw"})"),
            "Password-protected HTTPS://A.test/x.\nPassword: my own pw\nShare this with whoever should have access. "
            "It stays readable via get_access_status.");
  // Both sides are parsed, so the order of members in the request does not matter.
  EXPECT_EQ(bj::parse(caller->paramsOf("tunnel.policy.set")),
            bj::parse(R"({"url":"HTTPS://A.test/x","policy":{"inline":{"access":{"who":"password","password":"my own pw"}}}})"));

  // Three ways to give no password: absent, empty and null. Each must lead to a generated one.
  for (auto args : {R"({"url":"a.test"})", R"({"url":"a.test","password":""})", R"({"url":"a.test","password":null})"}) {
    // Cleared so that the parameters read below belong to this round and not to an earlier one.
    caller->calls.clear();
    auto text = run("set_password", args);
    auto sent = bj::parse(caller->paramsOf("tunnel.policy.set")).at("policy").at("inline").at("access");
    std::string pw(sent.at("password").as_string());
    ASSERT_EQ(pw.size(), 20u) << args;
    EXPECT_EQ(pw.find_first_not_of(namegen::kPasswordAlphabet), std::string::npos) << pw;
    // The password shown must be the one sent, or the user would hand out one that does not open
    // the URL.
    EXPECT_NE(text.find("\nPassword: " + pw + "\n"), std::string::npos) << text;
  }
}

TEST_F(AccessToolsTest, ArgumentFailuresComeBeforeTheDaemonAndDaemonFailuresPassUnchanged) {
  struct Case {
    std::string tool, args, want;
  };
  // The cases cover empty text, a missing and an empty URL, a wrong member type and a wrong
  // top-level type.
  std::vector<Case> cases{
      {"set_password", "", "error: invalid arguments: unexpected end of JSON input"},
      {"set_password", R"({"password":"x"})", "error: url is required"},
      {"set_password", R"({"url":"a.test","password":3})",
       "error: invalid arguments: json: cannot unmarshal number into field password of type string"},
      {"clear_access", R"([])", "error: invalid arguments: json: cannot unmarshal array into an object"},
      {"clear_access", R"({"url":""})", "error: url is required"},
      {"get_access_status", R"({})", "error: url is required"},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.tool, c.args), c.want) << c.tool << " " << c.args;
  // One check after the loop is enough, since a call made by any case would still be in the list.
  EXPECT_TRUE(caller->calls.empty());

  caller->fail("tunnel.policy.clear", client::rpcError(-32603, "No policy on a.test"));
  EXPECT_EQ(run("clear_access", R"({"url":"a.test"})"), "error: RPC error -32603: No policy on a.test");
  caller->answer("tunnel.policy.clear", R"({"status":"ok"})");
  EXPECT_EQ(run("clear_access", R"({"url":"A.test"})"), "Removed protection from A.test. It is public again.");
  // Index 1 is the second clear request; the failed one for a.test was recorded too and holds
  // index 0.
  EXPECT_EQ(caller->paramsOf("tunnel.policy.clear", 1), R"({"url":"A.test"})");
}

TEST_F(AccessToolsTest, StatusReportsTheModeAndThePasswordOnlyWhenRedactionIsOff) {
  // One tunnel for each mode: password, link, and no policy at all, which has to be reported as
  // "none".
  caller->answer("config.show",
                 configWith({{"w", "a", "http://x:1",
                              R"({"provider":"wendrift","url":"pw.test","policy":{"inline":{"access":{"who":"password","password":"s3<cret"}}}})"},
                             {"w", "a", "http://x:1",
                              R"({"provider":"wendrift","url":"link.test","policy":{"inline":{"access":{"who":"link"}}}})"},
                             {"w", "a", "http://x:1", R"({"provider":"wendrift","url":"open.test"})"}}));
  struct Case {
    std::string url;
    bool redact;
    std::string want;
  };
  std::vector<Case> cases{
      {"https://PW.test", false, R"({"access":"password","password":"s3\u003ccret","url":"pw.test"})"},
      {"pw.test", true, R"({"access":"password","password":"***","url":"pw.test"})"},
      {"link.test", false, R"({"access":"link","url":"link.test"})"},
      {"open.test", false, R"({"access":"none","url":"open.test"})"},
      {"gone.test", false, R"(error: no public URL matching "gone.test" — run list_public_urls to see current URLs)"},
  };
  for (auto& c : cases)
    EXPECT_EQ(run("get_access_status", R"({"url":")" + c.url + R"("})", c.redact), c.want) << c.url;
}

}  // namespace
}  // namespace wendrift::mcp
