// status, reload, the listings, tunnel rm, version, config and the agent
// settings, against a scripted daemon (exact tables) and the real one.

#include <filesystem>
#include <fstream>

#include "e2e/scripted_daemon.hpp"

namespace wendrift::e2e {
namespace {

namespace fs = std::filesystem;

// Each test runs the command-line binary through cli() and compares its exit status and output
// with expected text. Most tests script a daemon with startDaemon, which pairs a method with its
// answer, and answer() swaps one while the daemon runs. calls() then gives back what the daemon
// received, so a test can also prove that a refused command sent no change. Two tests work
// differently: one reads the configuration from disk with no daemon, and one starts the real
// daemon. The constants are answers with deliberately uneven fields, so that missing values get
// formatted too.
const std::string kStatus =
    R"({"status":"running","protocol":1,"version":"1.3.1","projects":2,"clients":3,"uptime_seconds":3725,)"
    R"("dev_mode":false,"address":"/home/u/.wendrift/daemon.sock","owner_exe":"/usr/bin/wendrift","pid":42})";

// The two projects differ where the output has to cope: demo has a name, a service without
// endpoints and one with two, while x has no name and no services and is external. Of the two
// endpoints on web, shop.wendrift.app names a provider and shop.local does not, which is what the
// tunnel rm cases rely on.
const std::string kProjects =
    R"({"demo":{"id":"demo","file_path":"/home/u/.wendrift/projects/demo.yml","external":false,)"
    R"("project":{"name":"Demo shop","services":{"api":{"target":"http://localhost:4000"},)"
    R"("web":{"target":"http://localhost:3000","endpoints":[{"provider":"wendrift","url":"shop.wendrift.app"},)"
    R"({"url":"shop.local"}]}}}},)"
    R"("x":{"id":"x","file_path":"/srv/x/wendrift.yml","external":true,"project":{"services":{}}}})";

// The second service has no name, so a listing can't count on that field being there.
const std::string kServices =
    R"([{"project_id":"demo","service_id":"web","name":"Storefront","target":"http://localhost:3000","endpoints":2},)"
    R"({"project_id":"demo","service_id":"api","target":"http://localhost:4000","endpoints":0}])";

const std::string kTunnels =
    R"([{"key":"k1","tunnel_url":"shop.wendrift.app","local_target":"http://localhost:3000","protocol":"http",)"
    R"("project_id":"demo","service_id":"web","endpoint_idx":0,"edge_host":"edge-fra-1.wendrift.net"}])";

class InfoCommandsTest : public ScriptedDaemonTest {};

TEST_F(InfoCommandsTest, TablesAndViewsInTextAndJSON) {
  // A scripted answer is not used up by a call: the single daemon.status entry serves both status
  // commands and both version commands in the table below.
  startDaemon({
      {"daemon.status", {kStatus}},
      {"daemon.reload", {R"({"status":"reloaded"})"}},
      {"projects.list", {kProjects}},
      {"services.list", {kServices}},
      {"tunnel.list", {kTunnels}},
      {"config.show",
       {R"({"daemon":{"device_id":"dev-1","device_name":"laptop","proxy_http":{"enabled":true,"port":80},)"
        R"("mcp":{},"account_key_set":true},"projects":)" +
        kProjects + "}"}},
  });
  // All cases run against the same daemon in this order. The --json flag is tried both after and
  // before the command word, and projects under both ls and list.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"status"}, golden("status.txt")},
      {{"status", "--json"}, golden("status.json")},
      {{"reload"}, "Configuration reloaded\n"},
      {{"reload", "--json"}, "{\n  \"status\": \"reloaded\"\n}\n"},
      {{"projects", "ls"}, golden("projects-ls.txt")},
      {{"projects", "list", "--json"}, golden("projects-ls.json")},
      {{"services", "ls"}, golden("services-ls.txt")},
      {{"tunnel", "ls"}, golden("tunnel-ls.txt")},
      {{"config", "show"}, golden("config-show.txt")},
      {{"version"}, "wendrift 1.3.1 (client)\ndaemon   1.3.1 (running)\n"},
      {{"--json", "version"}, "{\n  \"client\": \"1.3.1\",\n  \"daemon\": \"1.3.1\",\n  \"daemon_status\": \"running\"\n}\n"},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    // Standard error must be empty on success, so a stray warning fails the case even when the
    // table itself is right.
    EXPECT_EQ(r.err, "") << c.args[0];
  }
  // The listings and status are one call each on an identified connection;
  // version asks on a plain one.
  std::vector<std::string> methods;
  // Passing true asks for the identify calls as well. The expected 8 is summed over all eleven
  // commands run above, so adding a case to the table can change it.
  for (auto& c : calls(true)) methods.push_back(c.method);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "daemon.identify"), 8) << ::testing::PrintToString(methods);
}

TEST_F(InfoCommandsTest, EmptyAndOddAnswers) {
  // These answers leave out fields or hold empty ones: there is no pid, owner_exe is empty, the
  // daemon section has just a device ID, and the removal answer carries no url.
  startDaemon({
      {"daemon.status", {R"({"status":"running","protocol":1,"version":"1.3.1","projects":0,"clients":1,)"
                         R"("uptime_seconds":0,"dev_mode":true,"address":"/s","owner_exe":""})"}},
      {"projects.list", {"{}"}},
      {"services.list", {"[]"}},
      {"tunnel.list", {"[]"}},
      {"config.show", {R"({"daemon":{"device_id":"d"},"projects":{}})"}},
      {"endpoints.remove-by-url", {R"({"removed":true})"}},
  });
  // An empty owner_exe drops the "Daemon binary:" line, and the value column narrows with it. The
  // longest label left is "Dev mode:", 9 characters plus two spaces, so values start after 11
  // characters; with "Daemon binary:" present it is 14 plus two, or 16. Empty project and service
  // lists still print their header row, while an empty tunnel list prints a sentence instead.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"status"},
       "Status:    running\nVersion:   1.3.1\nProtocol:  1\nProjects:  0\nClients:   1\nUptime:    0s\nDev mode:  yes\n"
       "Address:   /s\n"},
      {{"projects", "ls"}, "ID  NAME  SERVICES  EXTERNAL\n"},
      {{"services", "ls"}, "PROJECT  SERVICE  TARGET  ENDPOINTS\n"},
      {{"tunnel", "ls"}, "No active tunnels.\n"},
      {{"config", "show"},
       "Daemon Configuration\n  Account key:  (none)\n  Device ID:    d\n  Device name:  \n  Proxy HTTP:   disabled\n"
       "  Proxy HTTPS:  disabled\n\nProjects (0)\n  (none)\n"},
      // An answer without url: the URL as typed.
      {{"tunnel", "rm", "Gone.Wendrift.App"}, "Removed Public URL Gone.Wendrift.App\n"},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

TEST_F(InfoCommandsTest, FailuresAndRefusals) {
  // An entry of the form empty result, code, message makes the method fail; -32603 is the JSON-RPC
  // code for an internal error. The services.list answer is valid JSON of the wrong shape, so that
  // failure arises in the client and not in the daemon.
  startDaemon({
      {"daemon.reload", {"", -32603, "Reloading config: open /x/projects: permission denied"}},
      {"services.list", {R"({"not":"a list"})"}},
      {"config.show", {"{\"projects\":" + kProjects + "}"}},
      {"endpoints.remove-by-url", {"", -32603, "No Public URL matching \"nobody.app\""}},
  });
  // Status and out have defaults because every case here fails with status 1 and prints nothing on
  // standard output.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> methods;
    int status = 1;
    std::string out = "";
  } cases[] = {
      {{"reload"}, "error: Reloading config: open /x/projects: permission denied\n", {"daemon.reload"}},
      {{"services", "ls"}, "error: json: cannot unmarshal object into a list\n", {"services.list"}},
      {{"tunnel", "rm", "nobody.app"}, "error: No Public URL matching \"nobody.app\"\n",
       {"config.show", "endpoints.remove-by-url"}},
      // A local name is refused before anything is removed.
      {{"tunnel", "rm", "https://SHOP.local/x"},
       "error: \"https://SHOP.local/x\" is a local URL, not a Public URL; tunnel rm only releases Public URLs\n",
       {"config.show"}},
  };
  expectCases({}, cases, [this](const Case& c, const testing::RunResult&, const std::string& label) {
    std::vector<std::string> methods;
    for (auto& call : calls()) methods.push_back(call.method);
    EXPECT_EQ(methods, c.methods) << label;
  });
  // The public one goes through, with the URL exactly as typed.
  answer("endpoints.remove-by-url", {R"({"removed":true,"url":"shop.wendrift.app"})"});
  // The earlier cases have left calls behind; without this the count of two and the index 1 below
  // would not refer to this command.
  clearCalls();
  auto r = cli({"tunnel", "remove", "HTTPS://shop.wendrift.app", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"removed\": true,\n  \"url\": \"shop.wendrift.app\"\n}\n");
  // This has to be an ASSERT, since the next line indexes the second call: config.show is first
  // and the removal second.
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[1].params, R"({"url":"HTTPS://shop.wendrift.app"})");
}

TEST_F(InfoCommandsTest, VersionReportsAnySilentOrMissingDaemon) {
  // Checks one daemon state in both output forms. The daemon argument is the version expected in
  // the JSON, empty when it is unknown, and state is the daemon_status. The exit status is 0 in
  // each state, because version can report the client even when the daemon can't answer.
  auto both = [&](const std::string& text, const std::string& daemon, const std::string& state) {
    auto r = cli({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "wendrift 1.3.1 (client)\ndaemon   " + text + "\n");
    auto j = cli({"version", "--json"});
    EXPECT_EQ(j.status, 0);
    EXPECT_EQ(j.out, "{\n  \"client\": \"1.3.1\",\n  \"daemon\": \"" + daemon + "\",\n  \"daemon_status\": \"" + state +
                         "\"\n}\n");
  };
  // Must run before startDaemon, as it is the case with nothing listening.
  both("not running", "", "not running");
  startDaemon({{"daemon.status", {"", -32603, "boom"}}});
  // The daemon answered, but with an error, so the state is "unknown" and not "not running".
  both("unknown", "", "unknown");
  // A version that is a number and not a string counts as no version. Neither this answer nor the
  // next has a status field, yet both report "running": a successful answer is enough for that.
  answer("daemon.status", {R"({"version":7})"});
  both("running (version unknown)", "", "running");
  // A daemon of another protocol still tells its version.
  answer("daemon.status", {R"({"protocol":9,"version":"9.0.0"})"});
  both("9.0.0 (running)", "9.0.0", "running");
}

TEST_F(InfoCommandsTest, ConfigWithoutADaemonMasksTheKey) {
  // The mask keeps the 8 characters wd_live_ and replaces the other 32 with four stars.
  const std::string key = "wd_live_0123456789abcdefghijklmnopqrstuv";  // 40 characters
  fs::create_directories(data);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the next command reads it. The key appears twice, once as the setting and once inside a
  // note, because both places must be masked.
  std::ofstream(data + "/config.yml") << "# mine\naccount-key: \"" << key << "\"\ndevice-id: '007'\nproxy_http:\n"
                                      << "  enabled: yes\n  port: 8080\nnote: key is " << key << "\n";
  auto text = cli({"config", "show"});
  EXPECT_EQ(text.status, 0) << text.err;
  // The text form keeps the file's comment, order and quoting of '007'; the quotes around the key
  // are gone. One extra newline follows the file's own last one.
  EXPECT_EQ(text.out,
            "Daemon Configuration (from disk, daemon not running)\n# mine\naccount-key: wd_live_****\n"
            "device-id: '007'\nproxy_http:\n  enabled: yes\n  port: 8080\nnote: key is wd_live_****\n\n");
  auto j = cli({"config", "show", "--json"});
  EXPECT_EQ(j.status, 0) << j.err;
  // The JSON form has sorted keys and typed values: '007' stays a string because it is quoted,
  // 8080 is a number, and yes comes out as the string "yes", not as true.
  EXPECT_EQ(j.out,
            "{\n  \"account-key\": \"wd_live_****\",\n  \"device-id\": \"007\",\n  \"note\": \"key is wd_live_****\",\n"
            "  \"proxy_http\": {\n    \"enabled\": \"yes\",\n    \"port\": 8080\n  }\n}\n");

  // A key of 21 characters is hidden completely, with no prefix kept, unlike the 40-character one
  // above. An empty key reads "(none)" in both forms, and an empty file is null in JSON.
  struct Case {
    std::string file, text, json;
  } cases[] = {
      {"account-key: " + std::string(21, 'k') + "\n", "account-key: ****\n", "{\n  \"account-key\": \"****\"\n}\n"},
      {"account-key: \"\"\n", "account-key: (none)\n", "{\n  \"account-key\": \"(none)\"\n}\n"},
      {"", "", "null\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(data + "/config.yml") << c.file;
    auto t = cli({"config", "show"});
    EXPECT_EQ(t.out, "Daemon Configuration (from disk, daemon not running)\n" + c.text + "\n") << c.file;
    EXPECT_EQ(cli({"config", "show", "--json"}).out, c.json) << c.file;
  }
  // An unclosed list is invalid YAML. The check covers the "error: " prefix alone, so the parser's
  // wording is free to change.
  std::ofstream(data + "/config.yml") << "a: [\n";
  auto broken = cli({"config", "show", "--json"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("error: ", 0), 0u) << broken.err;

  // A missing file differs from an empty one: text output says so in a sentence, and JSON gives {}
  // where the empty file gave null.
  fs::remove(data + "/config.yml");
  EXPECT_EQ(cli({"config", "show"}).out, "No configuration file found.\n");
  EXPECT_EQ(cli({"config", "show", "--json"}).out, "{}\n");
  auto path = cli({"config", "path", "--json"});
  EXPECT_EQ(path.status, 0);
  // config path prints the directory, not the file, and stays plain text even with --json.
  EXPECT_EQ(path.out, data + "\n");
}

TEST_F(InfoCommandsTest, AgentSettings) {
  // The config.show answer has no redact field, yet status is expected to show it on, so a missing
  // value reads as on. The config.set-mcp answer is fixed whatever is sent.
  startDaemon({
      {"config.show", {R"({"daemon":{"mcp":{"enabled":false,"access":"read_write"}}})"}},
      {"config.set-mcp", {R"({"access":"read_write","enabled":false,"redact":true})"}},
  });
  // The printed settings are the daemon's answer, not an echo of the request, which is why "mcp
  // enable" prints "off" here. Values are matched by exact case: no is accepted as false, while On
  // is refused. Words after a complete command, such as extra, are ignored.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err, sent;
  } cases[] = {
      {{"mcp", "status"}, 0, "Agent access:  off\nRedact:        on\nWrite access:  read-write\n", "", ""},
      {{"mcp", "status", "--json"}, 0, "{\n  \"access\": \"read_write\",\n  \"enabled\": false,\n  \"redact\": true\n}\n",
       "", ""},
      {{"mcp", "enable"}, 0, "Agent access:  off\nRedact:        on\nWrite access:  read-write\n", "",
       R"({"enabled":true})"},
      {{"mcp", "disable", "--json"}, 0,
       "{\n  \"access\": \"read_write\",\n  \"enabled\": false,\n  \"redact\": true\n}\n", "", R"({"enabled":false})"},
      {{"mcp", "redact", "no"}, 0, "Agent access:  off\nRedact:        on\nWrite access:  read-write\n", "",
       R"({"redact":false})"},
      {{"mcp", "access", "read_only", "extra"}, 0, "Agent access:  off\nRedact:        on\nWrite access:  read-write\n",
       "", R"({"access":"read_only"})"},
      {{"mcp", "redact", "On"}, 1, "", "Invalid value: On (use on or off)\n", ""},
      {{"mcp", "redact"}, 1, "", "Usage: wendrift mcp redact <on|off>\n", ""},
      {{"mcp", "access"}, 1, "", "Usage: wendrift mcp access <read_only|read_write>\n", ""},
      {{"mcp", "access", "admin"}, 1, "", "Invalid value: admin (use read_only or read_write)\n", ""},
      {{"mcp", "off"}, 1, "",
       "Unknown mcp command: off\nUsage: wendrift mcp <status|enable|disable|redact on|off|access read_only|read_write>\n",
       ""},
  };
  expectCases({}, cases, [this](const Case& c, const testing::RunResult&, const std::string& label) {
    // Stays empty when no config.set-mcp was sent, so an empty expected value proves that status
    // and the refused commands changed nothing.
    std::string sent;
    for (auto& call : calls())
      if (call.method == "config.set-mcp") sent = call.params;
    EXPECT_EQ(sent, c.sent) << label;
  });
  stopDaemon();
  // With no daemon, even an unknown subcommand reports the daemon as not running, so that check
  // comes before the subcommand is looked at.
  auto r = cli({"mcp", "nonsense"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Daemon is not running. Start with: wendrift start\n");
}

// The real daemon: fresh settings, a change that sticks, the key never shown.
class RealDaemonInfoTest : public ScriptedDaemonTest {
 protected:
  // start -d leaves the daemon running after the command returns, so it has to be stopped
  // explicitly. The socket file tells whether there is one to stop, also when the test ended
  // early.
  void TearDown() override {
    if (fs::exists(data + "/daemon.sock")) cli({"stop"});
  }
};

TEST_F(RealDaemonInfoTest, AgentSettingsAndConfigThroughTheDaemon) {
  fs::create_directories(data);
  std::ofstream(data + "/config.yml") << "account-key: sk-secret-0123456789abcdefghij\n";
  ASSERT_EQ(cli({"start", "-d", "--accept-terms"}).status, 0);
  // No agent settings are in the file, so these are the daemon's defaults: on, redacted and
  // read-only.
  EXPECT_EQ(cli({"mcp", "status"}).out, "Agent access:  on\nRedact:        on\nWrite access:  read-only\n");
  EXPECT_EQ(cli({"mcp", "access", "read_write"}).out, "Agent access:  on\nRedact:        on\nWrite access:  read-write\n");
  // A separate command reads the settings back, which shows that the daemon kept the change and
  // did not merely echo it.
  EXPECT_EQ(cli({"mcp", "status", "--json"}).out,
            "{\n  \"access\": \"read_write\",\n  \"enabled\": true,\n  \"redact\": true\n}\n");

  auto text = cli({"config", "show"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("  Account key:  (set)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Projects (0)\n  (none)\n"), std::string::npos) << text.out;
  auto j = cli({"config", "show", "--json"});
  EXPECT_NE(j.out.find("\"account_key_set\": true"), std::string::npos) << j.out;
  // The daemon reports whether a key is set and not the key, so neither form may contain its
  // beginning.
  for (const auto& out : {text.out, j.out}) EXPECT_EQ(out.find("sk-secret"), std::string::npos) << out;

  auto status = cli({"status"});
  EXPECT_EQ(status.status, 0);
  // rfind with position 0 matches at the start alone, making this a "starts with" check. The
  // values start after 16 characters here because the "Daemon binary:" line is present.
  EXPECT_EQ(status.out.rfind("Status:         running\nVersion:        1.3.1\nProtocol:       1\n", 0), 0u) << status.out;
  EXPECT_NE(status.out.find("Daemon binary:  /"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace wendrift::e2e
