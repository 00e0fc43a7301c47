/*
 * Checks the masking on pairs of input and expected text, and the log line down to its final line
 * feed.
 */
#include "mcp/audit.hpp"

#include <gtest/gtest.h>

namespace wendrift::mcp {
namespace {

TEST(RedactArgs, MasksSecretsAtAnyDepthAndKeepsEverythingElseByteForByte) {
  // Inputs with nothing to mask must keep their spacing and "1.50", which writing them anew would
  // lose. The top-level list comes back as it is, although it holds the word "password", because
  // only an object's members are masked. Masked outputs are compact, with members sorted at each
  // level.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"not json", "not json"},
      {R"(["password"])", R"(["password"])"},
      {R"({ "url" : "a", "n": 1.50 })", R"({ "url" : "a", "n": 1.50 })"},
      {R"({"url":"u","password":"hunter2"})", R"({"password":"***","url":"u"})"},
      {R"({"url":"u","Password":{"x":1}})", R"({"Password":"***","url":"u"})"},
      {R"({"b":{"api_key":"k","Access_Token":"t","z":[{"newPassword":"p"}]},"a":1})",
       R"({"a":1,"b":{"Access_Token":"***","api_key":"***","z":[{"newPassword":"***"}]}})"},
      {R"({"url":"u","headers":[{"name":"Authorization","value":"Bearer x","mode":"set"},{"name":"X-Remove","mode":"remove"}]})",
       R"({"headers":[{"mode":"set","name":"Authorization","value":"***"},{"mode":"remove","name":"X-Remove"}],"url":"u"})"},
      {R"({"Headers":{"Cookie":"a=b"}})", R"({"Headers":{"Cookie":"***"}})"},
      {R"({"password":"***"})", R"({"password":"***"})"},
      {R"({"text":"<&>","token":"t"})", R"({"text":"\u003c\u0026\u003e","token":"***"})"},
  };
  for (auto& c : cases) EXPECT_EQ(redactArgs(c.in), c.out) << c.in;
}

TEST(AuditLine, NamesTheToolTheArgumentsAndTheOutcome) {
  EXPECT_EQ(auditLine("set_password", R"({"url":"u","password":"p"})", std::nullopt),
            "wendrift mcp: write tool=set_password args={\"password\":\"***\",\"url\":\"u\"} result=ok\n");
  // Empty arguments are not JSON and pass through, so nothing stands between "args=" and the next
  // space.
  EXPECT_EQ(auditLine("pause_public_url", "", std::string("RPC error -32603: no")),
            "wendrift mcp: write tool=pause_public_url args= result=error: RPC error -32603: no\n");
}

}  // namespace
}  // namespace wendrift::mcp
