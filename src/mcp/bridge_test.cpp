/*
 * Tests the connection handling against a fake daemon on a socket in a temp folder, and the
 * settings and usage event against a caller with prepared answers. The order of methods the daemon
 * received is the main evidence: daemon.identify marks a new connection and daemon.status marks a
 * check before reuse.
 */
#include "mcp/bridge.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "fakes/daemon/fake_daemon.hpp"
#include "mcp/fake_caller_test.hpp"
#include "support/raw_client.hpp"

namespace wendrift::mcp {
namespace {

namespace bj = boost::json;
using fakes::FakeDaemon;
using Conn = std::shared_ptr<FakeDaemon::Conn>;

// A daemon that answers every method, config.show with the given settings.
FakeDaemon::Script daemonWith(std::string configShow) {
  return [configShow](const Conn& c, const bj::object& req, const std::string& id) {
    // A message without an id is a notification and gets no reply.
    if (id.empty()) return;
    if (req.at("method") == "config.show") c->reply(id, configShow);
    else c->reply(id, R"({"status":"ok"})");
  };
}

std::vector<std::string> methodsOf(const FakeDaemon& d) {
  std::vector<std::string> m;
  for (auto& line : d.receivedLines()) m.emplace_back(bj::parse(line).at("method").as_string());
  return m;
}

class BridgeTest : public ::testing::Test {
 protected:
  // The order of these members matters: path is built from dir, and the bridge's function reads
  // path at each dial.
  wendrift::testing::TempDir dir;
  std::string path = dir.file("daemon.sock");
  Bridge bridge{std::function<std::string()>([this] { return path; })};
};

TEST_F(BridgeTest, DialsOnFirstUseAsTheAgentSurfaceAndChecksBeforeEveryReuse) {
  FakeDaemon daemon(path, daemonWith("{}"));
  // Creating the bridge must not connect by itself.
  EXPECT_EQ(daemon.connectionCount(), 0);
  auto c = bridge.client();
  c->call("request-inspector.status", std::nullopt);
  bridge.client()->call("request-inspector.enable", std::nullopt);
  EXPECT_EQ(daemon.connectionCount(), 1);
  // The first client call only dials, so no daemon.status precedes the first request. The second
  // finds a kept connection and checks it, and the count above shows that it did not dial.
  EXPECT_EQ(methodsOf(daemon), (std::vector<std::string>{"daemon.identify", "request-inspector.status",
                                                         "daemon.status", "request-inspector.enable"}));
  EXPECT_EQ(bj::parse(daemon.receivedLines()[0]).at("params").at("client"), "mcp");
}

TEST_F(BridgeTest, DialsAgainAfterADaemonRestart) {
  auto first = std::make_unique<FakeDaemon>(path, daemonWith("{}"));
  bridge.client();
  // The first daemon has to be gone before the second takes over the same socket path. The bridge
  // still holds the dead connection at this point.
  first.reset();
  FakeDaemon second(path, daemonWith("{}"));
  bridge.client()->call("request-inspector.status", std::nullopt);
  // The status check went to the dead connection, so the new daemon sees only the greeting and the
  // request.
  EXPECT_EQ(methodsOf(second), (std::vector<std::string>{"daemon.identify", "request-inspector.status"}));
}

TEST_F(BridgeTest, NoDaemonIsOneFixedSentence) {
  try {
    // Nothing listens on the path here, so the dial fails and its cause is replaced by the fixed
    // sentence.
    bridge.client();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), kDaemonNotRunning);
  }
  // gate lets the same failure through, while the usage event below swallows it.
  EXPECT_THROW(bridge.gate(), Error);
  bridge.trackToolCall("get_status", true);  // never fails
}

TEST_F(BridgeTest, AFailingPathLookupIsTheAnswer) {
  Bridge noHome(std::function<std::string()>([]() -> std::string { throw Error("$HOME is not defined"); }));
  try {
    noHome.client();
    FAIL();
  } catch (const Error& e) {
    // The lookup's own text must arrive, not the sentence about the daemon.
    EXPECT_STREQ(e.what(), "$HOME is not defined");
  }
}

TEST(BridgeGate, ReadsTheSettingsWithDefaults) {
  struct Case {
    std::string configShow;
    bool enabled, redact;
    std::string access;
  } cases[] = {
      {"{}", true, true, "read_only"},
      {R"({"daemon":{"port":1}})", true, true, "read_only"},
      {R"({"daemon":{"mcp":null}})", true, true, "read_only"},
      {R"({"daemon":{"mcp":{"access":""}}})", true, true, "read_only"},
      {R"({"daemon":{"mcp":{"enabled":false,"redact":false,"access":"read_write"}}})", false, false, "read_write"},
      {R"({"Daemon":{"MCP":{"Access":"READ_WRITE"}}})", true, true, "READ_WRITE"},
  };
  // The last case shows that member names match in any letter case while the value "READ_WRITE"
  // keeps its own.
  for (auto& c : cases) {
    auto caller = std::make_shared<testing::FakeCaller>();
    caller->answer("config.show", c.configShow);
    Bridge bridge(caller);
    auto s = bridge.gate();
    EXPECT_EQ(s.enabled, c.enabled) << c.configShow;
    EXPECT_EQ(s.redact, c.redact) << c.configShow;
    EXPECT_EQ(s.access, c.access) << c.configShow;
  }
}

TEST(BridgeGate, AnUnreadableAnswerFails) {
  // Each answer fails at a different step: a list where the daemon section should be, text for a
  // boolean, and a list as the whole answer.
  for (const char* bad : {R"({"daemon":[]})", R"({"daemon":{"mcp":{"enabled":"yes"}}})", "[1]"}) {
    auto caller = std::make_shared<testing::FakeCaller>();
    caller->answer("config.show", bad);
    Bridge bridge(caller);
    EXPECT_THROW(bridge.gate(), Error) << bad;
  }
}

TEST(BridgeUsage, SendsTheToolCallEvent) {
  auto caller = std::make_shared<testing::FakeCaller>();
  caller->answer("analytics.capture", "{}");
  Bridge bridge(caller);
  bridge.trackToolCall("list_traffic", false);
  // Exactly one call, because a supplied caller is not checked with daemon.status first.
  ASSERT_EQ(caller->calls.size(), 1u);
  // Compared as text, so the member order counts as well: "ok" before "tool".
  EXPECT_EQ(caller->calls[0].second, R"({"event":"mcp tool-call","properties":{"ok":false,"tool":"list_traffic"}})");
}

}  // namespace
}  // namespace wendrift::mcp
