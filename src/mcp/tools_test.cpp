/*
 * Pins the tool table that tools() builds: which tools exist, in which order, and what an agent is
 * told about each. The tests read the real table, either through names(), which filters it, or
 * through findTool(), which looks up one entry. No handler is run here, only checked for being
 * set. Expected names are written out in full, so a change to the table needs the same change in
 * these lists.
 */
#include "mcp/tools.hpp"

#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace wendrift::mcp {
namespace {

namespace bj = boost::json;

// Keeps table order, so comparing the result with a vector checks order as well as membership.
std::vector<std::string> names(const std::function<bool(const Tool&)>& keep) {
  std::vector<std::string> out;
  for (auto& t : tools())
    if (keep(t)) out.push_back(t.name);
  return out;
}

// Renaming, moving, adding or dropping a tool fails this comparison, since the whole ordered list
// has to match.
TEST(ToolTable, TwentySixToolsInOrder) {
  EXPECT_EQ(names([](const Tool&) { return true; }),
            (std::vector<std::string>{"get_status", "enable_capture", "list_traffic", "get_exchange", "list_services",
                                      "list_public_urls", "get_public_url_status", "pause_public_url",
                                      "resume_public_url", "remove_public_url", "create_public_url", "add_public_url",
                                      "publish_snapshot", "add_snapshot", "update_snapshot", "remove_snapshot",
                                      "get_snapshot_status", "set_password", "clear_access", "get_access_status",
                                      "set_public_url_headers", "list_comments", "reply_comment", "resolve_comment",
                                      "reopen_comment", "set_comments"}));
  for (auto& t : tools()) {
    EXPECT_FALSE(t.title.empty()) << t.name;
    EXPECT_FALSE(t.description.empty()) << t.name;
    EXPECT_TRUE(t.handler) << t.name;
    // Compares addresses, not contents: findTool() must point into the one vector that tools()
    // returns by reference. That is also why the loop variable has to be a reference; with a copy
    // the addresses would differ.
    EXPECT_EQ(findTool(t.name), &t);
  }
  // Lookup is case-sensitive, and an unknown name gives null instead of throwing.
  EXPECT_EQ(findTool("GET_STATUS"), nullptr);
}

TEST(ToolTable, HintsAndTheWriteFlagAgree) {
  EXPECT_EQ(names([](const Tool& t) { return t.annotations.contains("idempotentHint"); }),
            std::vector<std::string>{"enable_capture"});
  // The whole annotations object is compared, so enable_capture must carry no readOnlyHint either.
  // It is also absent from the write list below, which makes it the exception the last loop skips.
  EXPECT_EQ(bj::value(findTool("enable_capture")->annotations), bj::parse(R"({"idempotentHint":true})"));
  EXPECT_EQ(names([](const Tool& t) { return t.annotations.contains("destructiveHint"); }),
            (std::vector<std::string>{"remove_public_url", "remove_snapshot", "clear_access"}));
  EXPECT_EQ(names([](const Tool& t) { return t.write; }),
            (std::vector<std::string>{"pause_public_url", "resume_public_url", "remove_public_url",
                                      "create_public_url", "add_public_url", "publish_snapshot", "add_snapshot",
                                      "update_snapshot", "remove_snapshot", "set_password", "clear_access",
                                      "set_public_url_headers", "reply_comment", "resolve_comment", "reopen_comment",
                                      "set_comments"}));
  for (auto& t : tools()) {
    if (t.name == "enable_capture") continue;
    // Has to be an ASSERT: at() on the next line would throw if the hint were missing.
    ASSERT_TRUE(t.annotations.contains("readOnlyHint")) << t.name;
    EXPECT_EQ(t.annotations.at("readOnlyHint").as_bool(), !t.write) << t.name;
  }
}

TEST(ToolTable, SchemasListTheirArgumentsAndRequiredNames) {
  struct Case {
    std::string tool;
    // Properties are a set because their order does not matter here; required names are a vector,
    // so their order does.
    std::set<std::string> properties;
    std::vector<std::string> required;
  } cases[] = {
      {"get_status", {}, {}},
      {"list_traffic", {"last", "host", "project", "method", "status"}, {}},
      {"get_exchange", {"id", "format", "include_response"}, {"id"}},
      {"create_public_url", {"port", "name", "protocol", "host", "headers"}, {"port"}},
      {"set_public_url_headers", {"url", "headers"}, {"url", "headers"}},
      {"update_snapshot", {"url", "path"}, {"url"}},
      {"reply_comment", {"url", "comment_id", "body"}, {"url", "comment_id", "body"}},
      {"set_comments", {"url", "state"}, {"url", "state"}},
  };
  for (auto& c : cases) {
    auto& s = findTool(c.tool)->inputSchema;
    EXPECT_EQ(s.at("type"), "object");
    std::set<std::string> props;
    for (auto& kv : s.at("properties").as_object()) props.emplace(kv.key());
    EXPECT_EQ(props, c.properties) << c.tool;
    std::vector<std::string> required;
    // A schema may leave out "required" altogether; the vector then stays empty, which is what
    // get_status and list_traffic expect.
    if (auto* r = s.if_contains("required"))
      for (auto& n : r->as_array()) required.emplace_back(n.as_string());
    else
      EXPECT_FALSE(c.required.empty() && s.contains("required"));
    EXPECT_EQ(required, c.required) << c.tool;
  }
  auto& format = findTool("get_exchange")->inputSchema.at("properties").at("format");
  EXPECT_EQ(format.at("enum"), bj::parse(R"(["markdown","curl","http","har","json"])"));
  EXPECT_EQ(findTool("list_traffic")->inputSchema.at("properties").at("last").at("type"), "integer");
}

TEST(ToolTable, BothHeaderListsShareOneFragmentAndNoSchemaHasDefaults) {
  // The lambda returns by value, so each call yields its own copy of the fragment and nothing
  // refers into the table.
  auto headersOf = [](const char* tool) { return findTool(tool)->inputSchema.at("properties").at("headers"); };
  EXPECT_EQ(headersOf("create_public_url"), headersOf("set_public_url_headers"));
  auto h = headersOf("create_public_url");
  EXPECT_EQ(h.at("type"), "array");
  EXPECT_EQ(h.at("items").at("required"), bj::parse(R"(["name"])"));
  EXPECT_EQ(h.at("items").at("properties").at("mode").at("enum"), bj::parse(R"(["set","append","remove"])"));
  // Searching the serialized text finds a "default" key at any depth. The quotes are part of the
  // search, so a description that merely uses the word does not match.
  for (auto& t : tools())
    EXPECT_EQ(bj::serialize(t.inputSchema).find("\"default\""), std::string::npos) << t.name;
}

TEST(ToolTable, DescriptionsNameThePublicDomain) {
  // The domain is spelled out here, not taken from kPublicURLDomain, so a changed domain in these
  // texts shows up as a failure.
  EXPECT_NE(findTool("pause_public_url")->description.find("A generated *.wendrift.live address stays reserved"),
            std::string::npos);
  EXPECT_EQ(findTool("get_public_url_status")->inputSchema.at("properties").at("url").at("description"),
            "The public URL, e.g. my-app-12.wendrift.live.");
  EXPECT_NE(findTool("publish_snapshot")->description.find(R"(name "acme" → acme-31.wendrift.live.)"),
            std::string::npos);
}

}  // namespace
}  // namespace wendrift::mcp
