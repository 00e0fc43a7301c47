/*
 * Checks the helpers and the three tools that create or change public URLs, against a scripted
 * daemon. Helper tests compare results or thrown messages; tool tests script an answer per daemon
 * method, run a tool by name with JSON arguments, then compare its text and the calls the daemon
 * received. Scripts and recorded calls last through a test, so the steps inside one depend on
 * their order.
 */
#include "mcp/create_tools.hpp"

#include <gtest/gtest.h>

#include "mcp/tool_fixture_test.hpp"
#include "mcp/waits.hpp"

namespace wendrift::mcp {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::configWith;
using testing::ToolTest;

using testing::failureOf;

TEST(CreateHelpers, ProtocolsHostsAndSlugs) {
  EXPECT_EQ(normalizeProtocol(""), "http");
  EXPECT_EQ(normalizeProtocol("tcp"), "tcp");
  EXPECT_EQ(failureOf([] { normalizeProtocol("HTTP"); }), R"(invalid protocol "HTTP" (use http or tcp))");

  // Surrounding spaces are trimmed and an empty host means localhost; a bracketed IPv6 address
  // passes although it holds colons.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "localhost"}, {" myapp.test ", "myapp.test"}, {"127.0.0.1", "127.0.0.1"}, {"[::1]", "[::1]"}})
    EXPECT_EQ(targetHost(in), want) << in;
  for (std::string bad : {"myapp.test:8080", "http://myapp.test", "myapp.test/x", "user@myapp.test", "a.test?q",
                          "a.test#f", "a b"})
    EXPECT_EQ(failureOf([&] { targetHost(bad); }),
              "host must be a bare hostname or IP, e.g. myapp.test or 127.0.0.1, got \"" + bad + "\"")
        << bad;

  // Runs of separators collapse into one hyphen, edge hyphens are dropped, and non-ASCII letters
  // and the tab vanish without leaving a hyphen. The limit is 30 characters: 29 letters plus
  // "-bcd" is cut to 29 letters and a hyphen, and that trailing hyphen then goes, which leaves 29.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"My App!", "my-app"},
           {"  --Foo__Bar--  ", "foo-bar"},
           {"a.b_c d", "a-b-c-d"},
           {"!!!", ""},
           {"Ünïcode\tname", "ncodename"},
           {std::string(29, 'a') + "-bcd", std::string(29, 'a')},
           {std::string(40, 'x'), std::string(30, 'x')}})
    EXPECT_EQ(slugify(in), want) << in;
}

TEST(CreateHelpers, HeaderRulesAreCheckedInOrderAndSentInTheDaemonsShape) {
  // An empty mode is sent as set, the name is trimmed, and enabled is written when the agent gave
  // it, so the first rule has no such key while the second carries false.
  EXPECT_EQ(json::write(headerRules({{" Host ", "{{target_host}}", "", std::nullopt}, {"X-A", "1", "append", false}})),
            R"([{"name":"Host","value":"{{target_host}}","mode":"set"},{"name":"X-A","value":"1","mode":"append","enabled":false}])");
  EXPECT_EQ(json::write(headerRules({})), "[]");
  struct Case {
    HeaderArg rule;
    std::string want;
  };
  std::vector<Case> cases{
      {{"  ", "v", "", {}}, R"(invalid header name "  ")"},
      {{" X Y ", "v", "", {}}, R"(invalid header name " X Y ")"},
      {{"X:Y", "v", "", {}}, R"(invalid header name "X:Y")"},
      {{" X-A ", "a\r\nb", "", {}}, "header X-A: the value must be a single line"},
      {{"X-A", "v", "SET", {}}, "header X-A: mode must be set, append, or remove"},
  };
  // The bad rule stands second, so a valid first rule must not end the check. Name errors quote
  // the name as given, spaces included; the value error uses the trimmed name, X-A for " X-A ".
  for (auto& c : cases)
    EXPECT_EQ(failureOf([&] { headerRules({{"Ok", "1", "", {}}, c.rule}); }), c.want) << c.rule.name;
}

// Pins the waits and the random name parts, so that results are exact and a wait that runs out
// takes about 300 ms. Both are reached through references to shared objects, so the old values are
// kept here and put back; otherwise later tests in the process would inherit them.
class CreateToolsTest : public ToolTest {
 protected:
  void SetUp() override {
    saved_ = toolWaits();
    toolWaits().mintTimeout = 300ms;
    toolWaits().mintPollInterval = 1ms;
    savedRandom_ = createRandomness();
    // With these values an unnamed project gets the id calm-otter-a1b2 and its service the id
    // calm-otter.
    createRandomness() = {[] { return std::pair<std::string, std::string>{"calm", "otter"}; },
                          [] { return std::string("a1b2"); }};
    caller->answer("projects.start-all", R"({"status":"started"})");
    caller->answer("projects.add", R"({"status":"ok"})");
    caller->answer("projects.remove", R"({"status":"ok"})");
    caller->answer("endpoints.add", R"({"status":"ok"})");
    caller->answer("endpoints.remove", R"({"status":"ok"})");
  }
  void TearDown() override {
    toolWaits() = saved_;
    createRandomness() = savedRandom_;
  }

  // config.show answers the project p with service s holding these endpoints.
  void endpoints(const std::string& p, const std::string& s, const std::string& target,
                 const std::vector<std::string>& eps) {
    std::vector<testing::EndpointSpec> specs;
    for (auto& e : eps) specs.push_back({p, s, target, e});
    // With no endpoints, one spec with an empty endpoint still names the project and service, so a
    // test can look up a service that has no URLs.
    if (eps.empty()) specs.push_back({p, s, target, ""});
    caller->answer("config.show", configWith(specs));
  }

  ToolWaits saved_;
  CreateRandomness savedRandom_;
};

TEST_F(CreateToolsTest, CreateAddsAProjectAndWaitsForItsURLToConnect) {
  endpoints("calm-otter-a1b2", "calm-otter", "http://myapp.test:8080", {R"({"provider":"wendrift","url":""})"});
  // The fake records a call before it runs onCall and picks the answer afterwards. So the
  // condition already holds during the second config.show, and that same read returns the assigned
  // URL; the first read still sees an empty one.
  caller->onCall = [&](const std::string& method, const std::string&) {
    // The URL is assigned after the second look at the configuration.
    if (method == "config.show" && caller->paramsOf("config.show", 1) != "<not called>")
      endpoints("calm-otter-a1b2", "calm-otter", "http://myapp.test:8080",
                {R"({"provider":"wendrift","url":"calm-otter-7.test"})"});
  };
  // Three connecting answers come before connected, so the tool has to keep polling; the last
  // answer repeats for further calls.
  caller->answers("tunnel.status", {R"({"status":"connecting"})", R"({"status":"connecting"})",
                                    R"({"status":"connecting"})", R"({"status":"connected"})"});
  // The name "  !!! " gives an empty slug, so the random words take its place.
  EXPECT_EQ(run("create_public_url",
                R"({"port":8080,"name":"  !!! ","host":"myapp.test","headers":[{"name":"Host","value":"{{target_host}}"}]})"),
            R"({"service":"calm-otter-a1b2/calm-otter","state":"active","target":"http://myapp.test:8080","url":"calm-otter-7.test"})");
  auto m = caller->methods();
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 2),
            (std::vector<std::string>{"projects.start-all", "projects.add"}));
  // Compared as text, so key order counts too. The URL goes out empty because the daemon assigns
  // it later.
  EXPECT_EQ(caller->paramsOf("projects.add"),
            R"({"id":"calm-otter-a1b2","project":{"name":"calm-otter","services":{"calm-otter":{"target":"http://myapp.test:8080",)"
            R"("endpoints":[{"provider":"wendrift","protocol":"http","url":"","headers":[{"name":"Host","value":"{{target_host}}","mode":"set"}]}]}}}})");
  EXPECT_EQ(bj::parse(caller->paramsOf("tunnel.status")),
            bj::parse(R"({"project_id":"calm-otter-a1b2","service_id":"calm-otter","endpoint_idx":0})"));
  EXPECT_EQ(std::count(m.begin(), m.end(), "projects.remove"), 0);
}

// Bad arguments must be refused before anything is created, so no case may leave a recorded call.
// A missing port fails the same range check as -1 and 65536. TCP is refused together with a
// non-empty header list; the rollback test passes an empty list with tcp and gets past this check.
TEST_F(CreateToolsTest, CreateArgumentsFailBeforeTheDaemon) {
  struct Case {
    std::string args, want;
  };
  std::vector<Case> cases{
      {R"({})", "error: port must be between 1 and 65535"},
      {R"({"port":-1})", "error: port must be between 1 and 65535"},
      {R"({"port":65536})", "error: port must be between 1 and 65535"},
      {R"({"port":"80"})", "error: invalid arguments: json: cannot unmarshal string into field port of type int"},
      {R"({"port":80,"headers":[{"name":5}]})",
       "error: invalid arguments: json: cannot unmarshal number into field name of type string"},
      {R"({"port":80,"protocol":"udp"})", R"(error: invalid protocol "udp" (use http or tcp))"},
      {R"({"port":80,"protocol":"tcp","headers":[{"name":"Host"}]})", "error: headers apply to http tunnels only"},
  };
  for (auto& c : cases) EXPECT_EQ(run("create_public_url", c.args), c.want) << c.args;
  EXPECT_TRUE(caller->calls.empty());
}

TEST_F(CreateToolsTest, CreateRollsBackWhenTheTunnelIsRejectedOrNeverGetsAURL) {
  endpoints("calm-otter-a1b2", "calm-otter", "tcp://localhost:1", {R"({"provider":"wendrift","url":""})"});
  // The status is checked while the URL is still empty, so a fatal answer ends the attempt and the
  // new project is removed by its id.
  caller->answer("tunnel.status", R"({"status":"error","fatal":true,"error_code":"tcp_not_allowed"})");
  EXPECT_EQ(run("create_public_url", R"({"port":1,"protocol":"tcp","headers":[]})"),
            "error: the tunnel was rejected: tcp_not_allowed — the created project was rolled back, nothing was left "
            "behind");
  EXPECT_EQ(caller->paramsOf("projects.remove"), R"({"id":"calm-otter-a1b2"})");

  caller->calls.clear();
  // A failing status call neither ends the wait nor shows up in the answer; the tool reports a
  // timeout once the wait has passed without a URL. The cleanup fails here as well, so the message
  // has to name the project left behind, web plus the suffix.
  caller->fail("tunnel.status", Error("Call tunnel.status: timeout"));
  caller->fail("projects.remove", client::rpcError(-32603, "busy"));
  EXPECT_EQ(run("create_public_url", R"({"port":1,"name":"Web"})"),
            "error: timed out waiting for the public URL to come up — cleanup also failed (RPC error -32603: busy), "
            "so project \"web-a1b2\" remains; remove it in the Wendrift app");

  // When projects.add itself fails there is nothing to undo, so the daemon's error is passed on
  // and no projects.remove follows.
  caller->fail("projects.add", client::rpcError(-32603, "Project exists"));
  caller->calls.clear();
  EXPECT_EQ(run("create_public_url", R"({"port":1})"), "error: RPC error -32603: Project exists");
  EXPECT_EQ(caller->methods(), (std::vector<std::string>{"projects.start-all", "projects.add"}));
}

TEST_F(CreateToolsTest, AURLThatNeverConnectsIsStillAnsweredWithItsLastState) {
  // An assigned URL changes what an expired wait means: the project is kept and the answer has the
  // state starting, where an empty URL would have led to a rollback.
  endpoints("calm-otter-a1b2", "calm-otter", "http://localhost:3000",
            {R"({"provider":"wendrift","url":"slow.test"})"});
  caller->answer("tunnel.status", R"({"status":"connecting"})");
  EXPECT_EQ(run("create_public_url", R"({"port":3000})"),
            R"({"service":"calm-otter-a1b2/calm-otter","state":"starting","target":"http://localhost:3000","url":"slow.test"})");
  auto m = caller->methods();
  EXPECT_EQ(std::count(m.begin(), m.end(), "config.show"), 1) << "the configuration is read until the URL is known";
}

TEST_F(CreateToolsTest, AddPublicURLAppendsAnEndpointAndRollsBackOnlyAnUnassignedOne) {
  // The handle splits at its first slash, so web/db/main is project web and service db/main. One
  // endpoint exists at index 0, which puts the new one at index 1.
  endpoints("web", "db/main", "tcp://localhost:5432", {R"({"provider":"local","url":"db.local"})"});
  // The fatal flag counts even though the status is idle, and the error text becomes the reason as
  // there is no error_code.
  caller->answer("tunnel.status", R"({"status":"idle","fatal":true,"error":"no TCP on this plan"})");
  EXPECT_EQ(run("add_public_url", R"({"service":"web/db/main"})"),
            "error: the tunnel was rejected: no TCP on this plan — could not roll back the pending endpoint on "
            "web/db/main; check list_services")
      << "the fake daemon never appended the endpoint, so nothing at index 1 is removed";
  EXPECT_EQ(bj::parse(caller->paramsOf("endpoints.add")),
            bj::parse(R"({"project_id":"web","service_id":"db/main","endpoint":{"provider":"wendrift","protocol":"tcp","url":""}})"));
  EXPECT_EQ(caller->paramsOf("endpoints.remove"), "<not called>");

  caller->onCall = [&](const std::string& method, const std::string&) {
    // The hook runs before endpoints.add is answered, so the config.show calls after it list the
    // new endpoint at index 1, still without a URL.
    if (method == "endpoints.add")
      endpoints("web", "db/main", "tcp://localhost:5432",
                {R"({"provider":"local","url":"db.local"})", R"({"provider":"wendrift","url":""})"});
  };
  EXPECT_EQ(run("add_public_url", R"({"service":"web/db/main"})"),
            "error: the tunnel was rejected: no TCP on this plan — the added endpoint was rolled back, nothing was left "
            "behind");
  EXPECT_EQ(bj::parse(caller->paramsOf("endpoints.remove")),
            bj::parse(R"({"project_id":"web","service_id":"db/main","idx":1})"));

  caller->calls.clear();
  // The previous hook left two endpoints in the script, so the list goes back to one before the
  // next add.
  endpoints("web", "db/main", "tcp://localhost:5432", {R"({"provider":"local","url":"db.local"})"});
  caller->answers("tunnel.status", {R"({"status":"connecting"})"});
  caller->onCall = [&](const std::string& method, const std::string&) {
    if (method == "endpoints.add")
      endpoints("web", "db/main", "tcp://localhost:5432",
                {R"({"provider":"local","url":"db.local"})", R"({"provider":"wendrift","url":"db-9.test"})"});
  };
  EXPECT_EQ(run("add_public_url", R"({"service":"web/db/main"})"),
            R"({"service":"web/db/main","state":"starting","target":"tcp://localhost:5432","url":"db-9.test"})");
}

TEST_F(CreateToolsTest, AddPublicURLNeedsAKnownHandle) {
  endpoints("web", "app", "http://localhost:1", {});
  struct Case {
    std::string handle, want;
  };
  // A handle without a slash or with an empty half gets the format error; a well-formed one gets a
  // message that says which half is unknown.
  std::vector<Case> cases{
      {"web", "error: service must be a <project>/<service> handle from list_services"},
      {"/app", "error: service must be a <project>/<service> handle from list_services"},
      {"web/", "error: service must be a <project>/<service> handle from list_services"},
      {"api/app", R"(error: no project "api" — run list_services to see current handles)"},
      {"web/db", R"(error: no service "db" in project "web" — run list_services to see current handles)"},
  };
  for (auto& c : cases) EXPECT_EQ(run("add_public_url", R"({"service":")" + c.handle + R"("})"), c.want) << c.handle;
  auto m = caller->methods();
  EXPECT_EQ(std::count(m.begin(), m.end(), "endpoints.add"), 0);
}

TEST_F(CreateToolsTest, SetHeadersReplacesTheRulesOfAnHTTPPublicURL) {
  caller->answer("config.show",
                 configWith({{"web", "app", "http://x:1", R"({"provider":"wendrift","url":"a.test","protocol":"http"})"},
                             {"web", "db", "tcp://x:2", R"({"provider":"wendrift","url":"t.test","protocol":"tcp"})"}}));
  caller->answer("endpoints.set-headers", R"({"status":"ok"})");
  EXPECT_EQ(run("set_public_url_headers",
                R"({"url":"https://A.test","headers":[{"name":"X-B","value":"v","mode":"remove","enabled":true}]})"),
            R"({"headers":[{"enabled":true,"mode":"remove","name":"X-B","value":"v"}],"url":"a.test"})");
  EXPECT_EQ(bj::parse(caller->paramsOf("endpoints.set-headers")),
            bj::parse(R"({"project_id":"web","service_id":"app","idx":0,"headers":[{"name":"X-B","value":"v","mode":"remove","enabled":true}]})"));
  EXPECT_EQ(run("set_public_url_headers", R"({"url":"a.test","headers":[]})"), R"({"headers":[],"url":"a.test"})");

  struct Case {
    std::string args, want;
  };
  // Missing and null headers are refused instead of being read as an empty list, because an empty
  // list clears the rules.
  std::vector<Case> cases{
      {R"({"url":"a.test"})", "error: headers is required (pass [] to clear the rules)"},
      {R"({"url":"a.test","headers":null})", "error: headers is required (pass [] to clear the rules)"},
      {R"({"headers":[]})", "error: url is required"},
      {R"({"url":"t.test","headers":[]})", "error: t.test is a TCP tunnel; header rules apply to http tunnels only"},
      {R"({"url":"a.test","headers":[{"name":"Bad Name"}]})", R"(error: invalid header name "Bad Name")"},
  };
  for (auto& c : cases) EXPECT_EQ(run("set_public_url_headers", c.args), c.want) << c.args;
  // The two successful runs above are calls 0 and 1, so the absence of call 2 shows that no
  // failing case sent new rules to the daemon.
  EXPECT_EQ(caller->paramsOf("endpoints.set-headers", 2), "<not called>");
}

}  // namespace
}  // namespace wendrift::mcp
