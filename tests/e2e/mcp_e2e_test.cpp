// `wendrift mcp` as an agent runs it: requests on standard input, answers on
// standard output, against no daemon and against the real one, and driven by
// the MCP SDK's own client.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "fakes/targets/local_targets.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::e2e {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Process;
using testing::RawClient;

// Feeds JSON-RPC requests, one to a line, to the agent server on standard input and checks the
// answers on standard output and the log on standard error. lines() splits that output, toolCall()
// builds a request and envelope() unpacks its answer. Each mcp() call is a fresh server process
// that ends with its input, whereas a daemon from startDaemon lives until TearDown. Settings
// changed through daemonCall therefore carry over from one mcp() run to the next.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // Keeps a last line that has no newline, while text ending in a newline adds no empty entry:
  // "a\nb" and "a\nb\n" both give two lines.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// The name and arguments are pasted in unescaped, so arguments must be valid JSON text. No newline
// is added; callers put one between requests.
std::string toolCall(int id, const std::string& name, const std::string& arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}";
}

// The text of a tools/call answer and whether it is an error.
std::pair<std::string, bool> envelope(const std::string& line) {
  // at() throws when a member is missing, so a protocol-level error answer fails the test here. A
  // tool's own failure does have a result, with isError true.
  auto r = bj::parse(line).at("result");
  return {std::string(r.at("content").at(0).at("text").as_string()), r.at("isError").as_bool()};
}

class McpE2E : public ::testing::Test {
 protected:
  McpE2E() : rt_(1) {}

  void SetUp() override {
    fs::create_directories(data + "/projects");
    // The bus address points at a path where nothing listens, which keeps the daemon off the
    // machine's real system bus.
    env = {{"HOME", home.path()}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.file("no-bus")}};
  }

  // The daemon is stopped and waited for before the runtime, because its project points at a
  // target running there. daemon_ is null in tests that never started one.
  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      daemon_->wait();
    }
    rt_.stop();
  }

  testing::RunResult mcp(const std::string& input) {
    // The requests go through a file, so the server meets the end of input after the last one and
    // exits by itself.
    std::ofstream(home.file("requests"), std::ios::binary) << input;
    return testing::runToEnd({WENDRIFT_BIN, "mcp"}, env, home.path(), 60s, home.file("requests"));
  }

  // The daemon with its HTTP proxy on a free port and one project whose
  // service sits on a local target.
  void startDaemon() {
    // The runtime has to run before the target is created on its executor, and the target's port
    // must be known before the project file is written.
    rt_.start();
    target_ = std::make_unique<fakes::LocalHttpTarget>(rt_.executor());
    proxyPort = testing::unusedLoopbackPort();
    std::ofstream(data + "/config.yml") << "proxy_http:\n  enabled: true\n  port: " << proxyPort
                                        << "\nproxy_https:\n  enabled: false\n  port: " << testing::unusedLoopbackPort()
                                        << "\n";
    std::ofstream(data + "/projects/p1.yml") << "name: p1\nservices:\n  web:\n    target: http://127.0.0.1:"
                                             << target_->port() << "\n    endpoints:\n      - url: app.local\n";
    // Started without -d, the daemon stays a direct child, so TearDown can signal it and wait for
    // it.
    daemon_ = std::make_unique<Process>(std::vector<std::string>{WENDRIFT_BIN, "start", "--accept-terms"}, env, home.path());
    ASSERT_TRUE(eventually([&] { return RawClient(socket).connected(); }, 30s)) << daemon_->err();
  }

  std::string daemonCall(const std::string& method, const std::string& params) {
    RawClient c(socket);
    c.sendLine(R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
    // Lines without an id are notifications and are skipped. The caller gets the whole answer
    // line, or the "<no answer>" text if none arrives within 20 seconds.
    for (;;) {
      auto line = c.readLine(20s);
      if (!line) return "<no answer>";
      if (bj::parse(*line).as_object().contains("id")) return *line;
    }
  }

  testing::TempDir home;
  std::string data = home.file(".wendrift");
  std::string socket = data + "/daemon.sock";
  std::map<std::string, std::string> env;
  int proxyPort = 0;
  async::Runtime rt_;
  std::unique_ptr<fakes::LocalHttpTarget> target_;
  std::unique_ptr<Process> daemon_;
};

TEST_F(McpE2E, WithoutADaemonTheProtocolStillAnswersAndTheEndOfInputEndsTheServer) {
  // Seven lines go in and four answers come out: the empty line, the text that isn't JSON and the
  // notification get none. The last request has no newline and must still be answered.
  auto r = mcp("\n"
               "not json\n"
               R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
               R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})" "\n"
               R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n"
               R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n" +
               toolCall(4, "get_status"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "wendrift mcp: ready (stdio)\n");
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(bj::parse(out[0]).at("result").at("protocolVersion"), "2025-03-26");
  EXPECT_EQ(out[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // The exact number of tools offered; adding or removing a tool means changing it.
  EXPECT_EQ(bj::parse(out[2]).at("result").at("tools").as_array().size(), 26u);
  // A missing daemon is reported as a tool result with isError set, so the agent can read the
  // reason.
  EXPECT_EQ(envelope(out[3]),
            std::make_pair(std::string("Wendrift daemon not running — start it with 'wendrift start' or the desktop app"),
                           true));
}

TEST_F(McpE2E, AnOverlongLineEndsTheServerWithStatusOne) {
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The middle line is 10 MiB of spaces. The ping before it is answered, and the one after it is
  // never reached, which leaves a single output line.
  auto r = mcp(ping + "\n" + std::string(10 * 1024 * 1024, ' ') + "\n" + ping + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out).size(), 1u);
  EXPECT_NE(r.err.find("error: line too long"), std::string::npos) << r.err;
}

TEST_F(McpE2E, TheDaemonSettingsGateEveryCall) {
  startDaemon();
  // The same read call and write call are replayed under three settings, so any difference in the
  // answers comes from the daemon's settings.
  std::string calls = toolCall(1, "get_status") + "\n" +
                      toolCall(2, "pause_public_url", R"({"url":"x.example","password":"p"})") + "\n";

  auto readOnly = mcp(calls);
  auto out = lines(readOnly.out);
  ASSERT_EQ(out.size(), 2u) << readOnly.out << readOnly.err;
  EXPECT_FALSE(envelope(out[0]).second) << out[0];
  EXPECT_EQ(envelope(out[1]).first.rfind("MCP is read-only.", 0), 0u) << out[1];
  // A write refused by the read-only setting must not appear in the write log.
  EXPECT_EQ(readOnly.err.find("write tool="), std::string::npos);

  daemonCall("config.set-mcp", R"({"access":"read_write"})");
  auto readWrite = mcp(calls);
  out = lines(readWrite.out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(envelope(out[1]).second);
  // The write now passes the gate and still fails, because no such URL exists here, so the log
  // line is the proof that it was attempted. The password is masked, and the arguments are listed
  // in sorted order, not as sent.
  EXPECT_NE(readWrite.err.find("wendrift mcp: write tool=pause_public_url args={\"password\":\"***\",\"url\":"
                               "\"x.example\"} result=error: "),
            std::string::npos)
      << readWrite.err;

  daemonCall("config.set-mcp", R"({"enabled":false})");
  out = lines(mcp(calls).out);
  ASSERT_EQ(out.size(), 2u);
  // Switching access off also refuses get_status, which the read-only setting had let through.
  for (auto& line : out)
    EXPECT_EQ(envelope(line), std::make_pair(std::string("MCP access is disabled — enable it in Wendrift settings."), true));
}

TEST_F(McpE2E, AnMcpSdkClientUsesTheTrafficTools) {
  startDaemon();
  auto agentEnv = env;
  agentEnv["WENDRIFT_BIN"] = WENDRIFT_BIN;
  // The script connects to the proxy on loopback and is given the host name separately, so
  // app.local needs no name lookup.
  agentEnv["TRAFFIC_URL"] = "http://127.0.0.1:" + std::to_string(proxyPort) + "/hello";
  agentEnv["TRAFFIC_HOST"] = "app.local";
  // The proxy routes once the project is loaded.
  ASSERT_TRUE(eventually([&] { return daemonCall("services.list", "null").find("p1") != std::string::npos; }, 30s));
  auto r = testing::runToEnd({NODE_BIN, std::string(MCP_CLIENT_DIR) + "/agent.mjs"}, agentEnv, home.path(), 120s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The closing message is required as well as status 0, so a script that exits early without an
  // error still fails.
  EXPECT_NE(r.out.find("mcp agent: all checks passed"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace wendrift::e2e
