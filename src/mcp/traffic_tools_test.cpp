/*
 * Runs the traffic tools against a FakeCaller in place of the daemon. A test sets the answer or
 * failure for a method name, calls the tool through the bridge, then checks the returned text and
 * the recorded (method, params) pairs. An answer stays in force until it is replaced, so one setup
 * can serve many calls. Builders for request and response JSON derive their values from a number
 * n, which lets a test recognise each row again.
 */
#include "mcp/traffic_tools.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "mcp/tool_fixture_test.hpp"

namespace wendrift::mcp {
namespace {

namespace bj = boost::json;
using testing::FakeCaller;

// Puts n into several fields: n = 30 gives an id of 32 hex digits ending in 1e, the path /p30?q=1
// and a body_size of 30. Doubled braces are how fmt writes a literal one.
std::string request(int n, const std::string& method, const std::string& host, const std::string& project) {
  return fmt::format(
      R"({{"id":"{:032x}","project_id":"{}","endpoint_idx":0,"method":"{}","url":"http://{}/p{}?q=1","host":"{}","path":"/p{}?q=1","ip":"127.0.0.1","headers":{{}},"body_size":{},"is_body_saved":false,"timestamp":"2026-01-02T03:04:05.123456789Z"}})",
      n, project, method, host, n, host, n, n);
}

// The id is formatted as in request(), so equal n pairs the two. body_size 3 and body_bytes 10
// differ on purpose of telling them apart: the row's resp_bytes must be 10. The duration of
// 2500000 is shown as 2 ms, with the fraction cut off.
std::string response(int n, int status) {
  return fmt::format(
      R"({{"request_id":"{:032x}","status_code":{},"headers":{{}},"body_size":3,"body_bytes":10,"is_body_saved":false,"duration":{},"timestamp":"2026-01-02T03:04:06Z"}})",
      n, status, 2500000);
}

using testing::failureOf;

// Searching backwards from position 0 can only match at the very start, so this does not scan the
// whole string.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Joins ready-made JSON items without quoting them; no items gives "[]".
std::string list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
  return s + "]";
}

class TrafficToolsTest : public ::testing::Test {
 protected:
  TrafficToolsTest() : caller(std::make_shared<FakeCaller>()), bridge(caller) {}

  // Requests newest first: 30 down to 1; odd ones GET with a response whose
  // status is 200 + n, even ones POST to the other host without a response.
  void capture30() {
    std::vector<std::string> rq, rs;
    for (int n = 30; n >= 1; --n) {
      bool odd = n % 2 == 1;
      rq.push_back(request(n, odd ? "GET" : "POST", odd ? "App.Test" : "api.local", odd ? "web" : "api"));
      // Only n below 10 gets 200 + n: 201, 203, 205, 207 and 209. From 11 to 29 it is 400 + n,
      // that is 411 to 429. This makes five 2xx and ten 4xx responses, the counts the status
      // filters expect.
      if (odd) rs.push_back(response(n, n < 10 ? 200 + n : 400 + n));
    }
    caller->answer("request-inspector.get-requests", list(rq));
    caller->answer("request-inspector.get-responses", list(rs));
  }

  // Turns each row's hex id back into its decimal n, so "...1e" reads as "30" and cases can be
  // written with plain numbers.
  std::vector<std::string> ids(const std::string& args) {
    auto rows = bj::parse(listTraffic(bridge, args, true)).as_array();
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(fmt::format("{}", std::stoi(std::string(r.at("id").as_string()), nullptr, 16)));
    return out;
  }

  // Declared before bridge because members are initialised in this order and bridge is built from
  // caller. The test keeps its own pointer to change answers and inspect calls.
  std::shared_ptr<FakeCaller> caller;
  Bridge bridge;
};

// Covers the limit, each filter and the leniency towards bad arguments. Since rows come newest
// first, the first id shows which end of the list a limit keeps.
TEST_F(TrafficToolsTest, ListTrafficFilters) {
  capture30();
  // Some counts need working out. "last":"3" is a string, so it is dropped and the limit stays 20,
  // which lets all 15 GET rows through. Host and method ignore case and "app.t" matches part of
  // App.Test, but project "Web" does not match "web". Status "0" selects the 15 requests without a
  // response, and "abc" selects nothing.
  struct Case {
    std::string args;
    size_t count;
    std::string first;
  } cases[] = {
      {"", 20, "30"},
      {"not json", 20, "30"},
      {R"({"last":0})", 30, "30"},
      {R"({"last":-1})", 30, "30"},
      {R"({"last":3})", 3, "30"},
      {R"({"last":"3","method":"get"})", 15, "29"},
      {R"({"HOST":"app.t","last":0})", 15, "29"},
      {R"({"project":"Web"})", 0, ""},
      {R"({"project":"web","last":0})", 15, "29"},
      {R"({"status":"4XX","last":0})", 10, "29"},
      {R"({"status":"2xx"})", 5, "9"},
      {R"({"status":"0","last":0})", 15, "30"},
      {R"({"status":"205"})", 1, "5"},
      {R"({"status":"abc"})", 0, ""},
      {R"({"status":5,"last":2})", 2, "30"},
  };
  for (auto& c : cases) {
    auto got = ids(c.args);
    EXPECT_EQ(got.size(), c.count) << c.args;
    if (!got.empty()) {
      EXPECT_EQ(got[0], c.first) << c.args;
    }
  }
  // Exactly two calls per case, even for arguments that do not parse.
  EXPECT_EQ(caller->calls.size(), 2 * std::size(cases));
  // The recorded params are empty: the filter is applied after the fetch and is not sent to the
  // daemon.
  EXPECT_EQ(caller->calls[0], std::make_pair(std::string("request-inspector.get-requests"), std::string()));
  EXPECT_EQ(caller->calls[1].first, "request-inspector.get-responses");
}

TEST_F(TrafficToolsTest, ListTrafficRowsAreIndentedSummaries) {
  // Request 2 has no response, so its status, duration and resp_bytes are 0, and its empty project
  // leaves out project_id. Request 1 shows the full row. In both, the path loses its query and the
  // time its fraction, while the host's angle brackets come out escaped.
  caller->answer("request-inspector.get-requests", list({request(2, "GET", "a<b>", ""), request(1, "GET", "h", "p")}));
  caller->answer("request-inspector.get-responses", list({response(1, 201)}));
  EXPECT_EQ(listTraffic(bridge, "", true),
            "[\n"
            "  {\n"
            "    \"id\": \"00000000000000000000000000000002\",\n"
            "    \"method\": \"GET\",\n"
            "    \"status\": 0,\n"
            "    \"path\": \"/p2\",\n"
            "    \"host\": \"a\\u003cb\\u003e\",\n"
            "    \"duration_ms\": 0,\n"
            "    \"req_bytes\": 2,\n"
            "    \"resp_bytes\": 0,\n"
            "    \"time\": \"2026-01-02T03:04:05Z\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"00000000000000000000000000000001\",\n"
            "    \"method\": \"GET\",\n"
            "    \"status\": 201,\n"
            "    \"path\": \"/p1\",\n"
            "    \"host\": \"h\",\n"
            "    \"project_id\": \"p\",\n"
            "    \"duration_ms\": 2,\n"
            "    \"req_bytes\": 1,\n"
            "    \"resp_bytes\": 10,\n"
            "    \"time\": \"2026-01-02T03:04:05Z\"\n"
            "  }\n"
            "]");
}

TEST_F(TrafficToolsTest, ListTrafficOnAnEmptyInspectorAndItsFailures) {
  caller->answer("request-inspector.get-requests", "[]");
  // A null list reads as an empty one.
  caller->answer("request-inspector.get-responses", "null");
  EXPECT_EQ(listTraffic(bridge, "", true), "[]");

  caller->answer("request-inspector.get-requests", R"({"x":1})");
  // Calls the tool afresh each time, so the same lambda meets whatever answer was set last.
  auto list = [&] { listTraffic(bridge, "", true); };
  EXPECT_TRUE(startsWith(failureOf(list), "could not parse get-requests response: ")) << failureOf(list);
  // The requests must be readable again, because they are parsed first and their error would hide
  // the one in the responses.
  caller->answer("request-inspector.get-requests", "[]");
  caller->answer("request-inspector.get-responses", R"([{"status_code":"x"}])");
  EXPECT_TRUE(startsWith(failureOf(list), "could not parse get-responses response: ")) << failureOf(list);
  // A failed call keeps its own text, without the "could not parse" prefix.
  caller->fail("request-inspector.get-requests", client::rpcError(-32603, "down"));
  EXPECT_EQ(failureOf(list), "RPC error -32603: down");
}

// Argument names match in any case, unknown members are ignored, and an empty format means
// markdown. The params are compared as text, so their key order counts too.
TEST_F(TrafficToolsTest, GetExchangeArgumentsAndParams) {
  caller->answer("request-inspector.export",
                 R"({"content":"# GET /x <b>","filename":"x.md","mime":"text/markdown","redacted":true,"truncated":false})");
  struct Case {
    std::string args;
    bool redact;
    std::string params;
  } cases[] = {
      {R"({"id":"abc"})", true, R"({"format":"markdown","id":"abc","include_response":true,"redact":true})"},
      {R"({"ID":"abc","Format":"har","include_response":false})", false,
       R"({"format":"har","id":"abc","include_response":false,"redact":false})"},
      {R"({"id":"abc","format":"","extra":[1]})", false,
       R"({"format":"markdown","id":"abc","include_response":true,"redact":false})"},
  };
  for (auto& c : cases) {
    // Cleared for each case so that the count of 1 and calls[0] refer to this call alone.
    caller->calls.clear();
    EXPECT_EQ(getExchange(bridge, c.args, c.redact), "# GET /x <b>");
    ASSERT_EQ(caller->calls.size(), 1u);
    EXPECT_EQ(caller->calls[0].first, "request-inspector.export");
    EXPECT_EQ(caller->calls[0].second, c.params);
  }
}

// Empty arguments are an error here, unlike in listTraffic, because an id is needed. "{}" does
// parse and fails only at the id check.
TEST_F(TrafficToolsTest, GetExchangeRefusesBadArgumentsBeforeTheDaemon) {
  struct Case {
    std::string args, text;
  } cases[] = {
      {"", "invalid arguments: unexpected end of JSON input"},
      {"{}", "id is required"},
      {R"({"id":""})", "id is required"},
      {R"({"id":5})", "invalid arguments: json: cannot unmarshal number into field id of type string"},
      {R"({"id":"a","include_response":"yes"})",
       "invalid arguments: json: cannot unmarshal string into field include_response of type bool"},
  };
  for (auto& c : cases) EXPECT_EQ(failureOf([&] { getExchange(bridge, c.args, true); }), c.text) << c.args;
  // No refused call may have reached the daemon.
  EXPECT_TRUE(caller->calls.empty());
}

// The tool does not know the valid formats; "pdf" is sent on and the daemon's refusal comes back
// unchanged.
TEST_F(TrafficToolsTest, GetExchangePassesDaemonFailuresOn) {
  caller->fail("request-inspector.export", client::rpcError(-32603, "unknown format: \"pdf\""));
  EXPECT_EQ(failureOf([&] { getExchange(bridge, R"({"id":"a","format":"pdf"})", true); }),
            "RPC error -32603: unknown format: \"pdf\"");
}

TEST_F(TrafficToolsTest, StatusAndCapture) {
  caller->answer("request-inspector.status", R"({"disk_used":10,"enabled":true,"entries":2,"memory_used":5})");
  EXPECT_EQ(getStatus(bridge, "ignored", true), R"({"disk_used":10,"enabled":true,"entries":2,"memory_used":5})");
  caller->answer("request-inspector.enable", R"({"status":"enabled"})");
  EXPECT_EQ(enableCapture(bridge, "", true), "Traffic capture enabled.");
  EXPECT_EQ(enableCapture(bridge, "", true), "Traffic capture enabled.");
  // The fake records a call made with nullopt as an empty params string.
  for (auto& c : caller->calls) EXPECT_EQ(c.second, "") << c.first << " takes no params";
}

TEST_F(TrafficToolsTest, ListServicesRows) {
  caller->answer("services.list", "[]");
  EXPECT_EQ(listServices(bridge, "", true), "[]");
  caller->answer(
      "services.list",
      R"([{"project_id":"shop","service_id":"web","name":"Shop & <Co>","target":"http://localhost:3000","endpoints":2},{"project_id":"api","service_id":"v1","target":"tcp://localhost:5432","endpoints":0}])");
  // The second service has no name, so its row has no "name" member. The result is compact, unlike
  // listTraffic's indented one.
  EXPECT_EQ(listServices(bridge, "", true),
            R"([{"endpoints":2,"name":"Shop \u0026 \u003cCo\u003e","service":"shop/web","target":"http://localhost:3000"},)"
            R"({"endpoints":0,"service":"api/v1","target":"tcp://localhost:5432"}])");
  // An object where a list is expected is reported as a parse failure, not as an empty list.
  caller->answer("services.list", R"({"rows":[]})");
  EXPECT_TRUE(startsWith(failureOf([&] { listServices(bridge, "", true); }), "could not parse services.list response: "));
}

}  // namespace
}  // namespace wendrift::mcp
