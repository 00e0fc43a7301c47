/*
 * Checks the tools that list, report, pause, resume and remove public URLs, and the mapping from
 * tunnel status to state, against a scripted daemon. Each test scripts config.show first, since
 * the tools find their URLs there, then the status, snapshot and edge answers that get joined to
 * it. Most results are compared as exact text, which also fixes key order and escaping, and the
 * recorded calls show what was asked or left alone.
 */
#include "mcp/public_url_tools.hpp"

#include <gtest/gtest.h>

#include "mcp/public_url_view.hpp"
#include "mcp/tool_fixture_test.hpp"

namespace wendrift::mcp {
namespace {

namespace bj = boost::json;
using testing::configWith;
using testing::ToolTest;

// tunnel.status answers keyed by "project/service/idx".
std::function<std::optional<std::string>(const std::string&, const std::string&)> statuses(
    std::map<std::string, std::string> byEndpoint) {
  // The map is captured by value because the returned function outlives this call. Returning
  // nullopt for other methods lets the fake fall back to its scripted answers.
  return [byEndpoint](const std::string& method, const std::string& params) -> std::optional<std::string> {
    if (method != "tunnel.status") return std::nullopt;
    auto p = bj::parse(params).as_object();
    auto key = std::string(p.at("project_id").as_string()) + "/" + std::string(p.at("service_id").as_string()) + "/" +
               std::to_string(p.at("endpoint_idx").as_int64());
    auto it = byEndpoint.find(key);
    // An endpoint without an entry answers idle instead of failing.
    return it == byEndpoint.end() ? std::string(R"({"status":"idle"})") : it->second;
  };
}

class PublicURLToolsTest : public ToolTest {};

TEST_F(PublicURLToolsTest, ListShowsEveryPublicURLWithStateAccessServingAndEdge) {
  // The entry without a URL and the local one must not be listed, yet they still take up indexes:
  // under web/app, b.test is 0 and a.test is 3. The result is ordered by URL, not by this order.
  caller->answer("config.show",
                 configWith({
                     {"web", "app", "http://localhost:3000",
                      R"({"provider":"wendrift","url":"b.test","protocol":"","policy":{"ref":"team"},"headers":[]})"},
                     {"web", "app", "http://localhost:3000", R"({"provider":"wendrift","url":"","protocol":"http"})"},
                     {"web", "app", "http://localhost:3000", R"({"provider":"local","url":"app.local","protocol":"http"})"},
                     {"web", "app", "http://localhost:3000",
                      R"({"provider":"wendrift","url":"a.test","protocol":"http","enabled":false,"policy":{"inline":{"access":{"who":"anyone"}}}})"},
                     {"api", "db", "tcp://localhost:5432",
                      R"({"provider":"wendrift","url":"c.test","protocol":"tcp","policy":{"inline":{"access":{"who":"link"}}}})"},
                     {"api", "x", "http://localhost:1",
                      R"({"provider":"wendrift","url":"d.test","protocol":"http","policy":{"inline":{"access":{"who":"password","password":"pw"}}}})"},
                 }));
  caller->route = statuses({{"web/app/0", R"({"status":"connected"})"},
                            {"api/db/0", R"({"status":"publishing"})"},
                            {"api/x/0", R"({"status":"disconnected","fatal":true,"error_code":"quota <x>"})"}});
  // "A.test" has to match a.test, so the lookup ignores case. The b.test row leaves out stale,
  // which must then read as false.
  caller->answer("tunnel.snapshot.list",
                 R"([{"url":"A.test","service":"web/app","serving":"snapshot","source":"/s","published_at":"t1","stale":true},)"
                 R"({"url":"b.test","serving":"live","source":"/b","published_at":"t2"}])");
  // c.test has an edge host here but is still starting, so its row shows no edge.
  caller->answer("tunnel.list", R"([{"tunnel_url":"B.TEST","edge_host":"edge-1"},{"tunnel_url":"c.test","edge_host":"edge-2"}])");

  EXPECT_EQ(run("list_public_urls", "ignored"),
            R"([{"access":"none","protocol":"http","service":"web/app","serving":"snapshot","snapshot":{"published_at":"t1","source":"/s","stale":true},"state":"paused","target":"http://localhost:3000","url":"a.test"},)"
            R"({"access":"team","edge":"edge-1","protocol":"http","service":"web/app","serving":"live","snapshot":{"published_at":"t2","source":"/b","stale":false},"state":"active","target":"http://localhost:3000","url":"b.test"},)"
            R"({"access":"link","protocol":"tcp","service":"api/db","serving":"none","state":"starting","target":"tcp://localhost:5432","url":"c.test"},)"
            R"({"access":"password","protocol":"http","reason":"quota \u003cx\u003e","service":"api/x","serving":"none","state":"error","target":"http://localhost:1","url":"d.test"}])");
  EXPECT_EQ(caller->methods(), (std::vector<std::string>{"config.show", "tunnel.snapshot.list", "tunnel.status",
                                                         "tunnel.status", "tunnel.status", "tunnel.list"}))
      << "a paused URL is not asked for its status";
}

TEST_F(PublicURLToolsTest, ListWithoutPublicURLsAsksNothingMoreAndFailuresAreWholeFailures) {
  // The sole endpoint has no URL yet, so the list is empty and neither tunnel.status nor
  // tunnel.list is called.
  caller->answer("config.show", configWith({{"web", "app", "http://localhost:3000",
                                             R"({"provider":"wendrift","url":"","protocol":"http"})"}}));
  EXPECT_EQ(run("list_public_urls", ""), "[]");
  EXPECT_EQ(caller->methods(), (std::vector<std::string>{"config.show", "tunnel.snapshot.list"}));

  // The failures are set up from the last daemon call back to the first: tunnel.list, then
  // tunnel.status, then config.show. Each new one is reached before those already broken, so its
  // own message must appear. The rfind with position 0 compares just the start of the text, as the
  // parser's own wording follows.
  caller->answer("config.show", configWith({{"web", "app", "http://x:1", R"({"provider":"wendrift","url":"a.test"})"}}));
  caller->answer("tunnel.status", R"({"status":"connected"})");
  caller->answer("tunnel.list", R"({"not":"a list"})");
  EXPECT_EQ(run("list_public_urls", "").rfind("error: could not parse tunnel.list response: ", 0), 0u);
  caller->answer("tunnel.status", R"({"status":7})");
  EXPECT_EQ(run("list_public_urls", "").rfind("error: could not parse tunnel.status response: ", 0), 0u);
  caller->answer("config.show", R"({"projects":{"web":{"project":{"services":{"app":{"endpoints":{}}}}}}})");
  EXPECT_EQ(run("list_public_urls", "").rfind("error: could not parse config.show response: ", 0), 0u);
}

TEST(PublicURLState, FollowsTheTunnelStatus) {
  struct Case {
    std::string answer, state, reason;
  };
  // An error text outranks the status, so even a connected tunnel is in error, and fatal does the
  // same for an idle one with the error_code as reason. The status error without details gives an
  // empty reason. A finished publish and a missing status both count as inactive.
  std::vector<Case> cases{
      {R"({"status":"connected"})", "active", ""},
      {R"({"status":"connected","error":"boom"})", "error", "boom"},
      {R"({"status":"idle","fatal":true,"error_code":"quota"})", "error", "quota"},
      {R"({"status":"error"})", "error", ""},
      {R"({"status":"connecting"})", "starting", ""},
      {R"({"status":"issuing_cert"})", "starting", ""},
      {R"({"status":"publishing"})", "starting", ""},
      {R"({"status":"published"})", "inactive", ""},
      {R"({"status":"unpublished"})", "inactive", ""},
      {R"({})", "inactive", ""},
  };
  for (auto& c : cases) {
    // A new fake for each case keeps call 0 of tunnel.status the one that belongs to this case.
    testing::FakeCaller caller;
    caller.answer("tunnel.status", c.answer);
    auto st = publicURLState(caller, CfgPublicURL{"a.test", "p", "s", 2, true});
    EXPECT_EQ(st.state, c.state) << c.answer;
    EXPECT_EQ(st.reason, c.reason) << c.answer;
    EXPECT_EQ(bj::parse(caller.paramsOf("tunnel.status")),
              bj::parse(R"({"project_id":"p","service_id":"s","endpoint_idx":2})"));
  }
}

TEST_F(PublicURLToolsTest, URLArgumentsResolveByTheirKeyOnly) {
  // The public URL is disabled, so its state is paused without a tunnel.status answer being
  // scripted.
  caller->answer("config.show",
                 configWith({{"web", "app", "http://x:1", R"({"provider":"wendrift","url":"my-app.test","protocol":"http","enabled":false})"},
                             {"web", "app", "http://x:1", R"({"provider":"local","url":"app.local","protocol":"http"})"}}));
  // An unreadable snapshot list must not fail the status report; serving then reads none.
  caller->answer("tunnel.snapshot.list", "not json");
  struct Case {
    std::string args, want;
  };
  // Scheme, case, path and surrounding spaces are ignored when a URL is matched, but a port is
  // not, so my-app.test:443 finds nothing. The argument name matches in capitals too. Empty
  // arguments are a JSON error, while an empty object is a missing url.
  std::vector<Case> cases{
      {R"({"url":"  HTTPS://My-App.test/some/path "})",
       R"({"access":"none","serving":"none","state":"paused","target":"http://x:1","url":"my-app.test"})"},
      {R"({"URL":"http://my-app.test"})",
       R"({"access":"none","serving":"none","state":"paused","target":"http://x:1","url":"my-app.test"})"},
      {R"({"url":"my-app.test:443"})",
       R"(error: no public URL matching "my-app.test:443" — run list_public_urls to see current URLs)"},
      {R"({"url":"app.local"})", R"(error: no public URL matching "app.local" — run list_public_urls to see current URLs)"},
      {R"({})", "error: url is required"},
      {R"({"url":5})", "error: invalid arguments: json: cannot unmarshal number into field url of type string"},
      {"", "error: invalid arguments: unexpected end of JSON input"},
  };
  for (auto& c : cases) EXPECT_EQ(run("get_public_url_status", c.args), c.want) << c.args;
}

TEST_F(PublicURLToolsTest, StatusShowsHeaderRulesInTheirOwnOrderAndTheSnapshot) {
  caller->answer("config.show",
                 configWith({{"web", "app", "http://x:1",
                              R"({"provider":"wendrift","url":"a.test","protocol":"http","headers":[)"
                              R"({"name":"Host","value":"{{target_host}}","mode":"","enabled":true},)"
                              R"({"name":"X-A","value":"1","mode":"append","enabled":false}]})"}}));
  caller->answer("tunnel.status", R"({"status":"connected"})");
  caller->answer("tunnel.snapshot.list", R"([{"url":"a.test","serving":"live","source":"/s","published_at":"t","stale":false}])");
  // The outer keys are sorted but those inside a rule stay in the order name, value, mode,
  // enabled. The first rule's empty mode is left out, while enabled is shown for both.
  EXPECT_EQ(run("get_public_url_status", R"({"url":"a.test"})"),
            R"({"access":"none","headers":[{"name":"Host","value":"{{target_host}}","enabled":true},)"
            R"({"name":"X-A","value":"1","mode":"append","enabled":false}],"serving":"live",)"
            R"("snapshot":{"published_at":"t","source":"/s","stale":false},"state":"active","target":"http://x:1","url":"a.test"})");
}

TEST_F(PublicURLToolsTest, PauseResumeAndRemoveActOnTheResolvedPublicURL) {
  // The local endpoint comes first, so the public URL sits at index 1; a position counted among
  // public URLs alone would give 0 and hit the wrong endpoint.
  caller->answer("config.show",
                 configWith({{"web", "app", "http://x:1", R"({"provider":"local","url":"a.local"})"},
                             {"web", "app", "http://x:1", R"({"provider":"wendrift","url":"a.test"})"}}));
  caller->answer("endpoints.set-enabled", R"({"status":"ok"})");
  // The keys are deliberately not in alphabetical order here, so the check below shows that the
  // daemon's answer is passed on as it is.
  caller->answer("endpoints.remove-by-url", R"({"removed":true,"url":"a.test","service_removed":true})");

  EXPECT_EQ(run("pause_public_url", R"({"url":"A.TEST"})"), R"({"state":"paused","url":"a.test"})");
  EXPECT_EQ(bj::parse(caller->paramsOf("endpoints.set-enabled")),
            bj::parse(R"({"project_id":"web","service_id":"app","idx":1,"enabled":false})"));
  EXPECT_EQ(run("resume_public_url", R"({"url":"a.test"})"), R"({"state":"active","url":"a.test"})");
  // Call 0 was the pause, so the resume is call 1.
  EXPECT_EQ(bj::parse(caller->paramsOf("endpoints.set-enabled", 1)).at("enabled"), true);

  EXPECT_EQ(run("remove_public_url", R"({"url":"https://A.test/"})"),
            R"({"removed":true,"url":"a.test","service_removed":true})");
  EXPECT_EQ(caller->paramsOf("endpoints.remove-by-url"), R"({"url":"a.test"})");

  caller->calls.clear();
  EXPECT_EQ(run("remove_public_url", R"({"url":"a.local"})"),
            R"(error: no public URL matching "a.local" — run list_public_urls to see current URLs)");
  EXPECT_EQ(caller->methods(), std::vector<std::string>{"config.show"}) << "a local endpoint is never removed";
  // This replaces the successful answer from above, so the pause must report the daemon's error
  // and not claim the state paused.
  caller->fail("endpoints.set-enabled", client::rpcError(-32603, "Endpoint not found"));
  EXPECT_EQ(run("pause_public_url", R"({"url":"a.test"})"), "error: RPC error -32603: Endpoint not found");
}

}  // namespace
}  // namespace wendrift::mcp
