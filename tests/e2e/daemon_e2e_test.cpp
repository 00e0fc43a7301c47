// The daemon as a user runs it: start, refuse a second instance, answer its
// built-in methods, clean up quick projects, stop on signals and by itself.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "fakes/daemon/fake_daemon.hpp"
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

// Runs the daemon as a child process in the foreground, so that a test can read its log, send it
// signals and wait for its exit status. Tests reach it in two ways: cli() runs a second copy of
// the program as a user would, and call() speaks JSON-RPC directly over the socket.
class DaemonTest : public ::testing::Test {
 protected:
  // Creates the data folder but not the projects folder below it. Tests that need project files
  // before the first start create that folder themselves, and one puts a plain file in its place.
  void SetUp() override {
    fs::create_directories(data);
    // Keep the power module from finding a real system bus.
    env = {{"HOME", home.path()}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.file("no-bus")}};
  }

  // Returns once the daemon accepts connections and has logged that it started. The checks are
  // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value; after a
  // failure the caller still gets the process.
  std::unique_ptr<Process> startDaemon(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{WENDRIFT_BIN, "start", "--accept-terms"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(argv, env, home.path());
    // Each attempt opens a connection and drops it again, so for a moment the daemon may count a
    // client that has already gone.
    EXPECT_TRUE(eventually([&] { return RawClient(socket).connected(); })) << p->err();
    // The socket answers before start-up ends; signals are the daemon's own only once it has started.
    EXPECT_TRUE(eventually([&] { return p->err().find("daemon started") != std::string::npos; })) << p->err();
    return p;
  }

  testing::RunResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), WENDRIFT_BIN);
    return testing::runToEnd(args, env, home.path());
  }

  // Sends one request and returns its result as JSON. params is pasted in as raw JSON text: "{}"
  // gives "params":{}, while an empty string leaves the member out, which is not the same as
  // passing "null". The id is always 1, so a connection can have only one call under way at a
  // time.
  bj::value call(RawClient& c, const std::string& method, const std::string& params = "") {
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
    if (!params.empty()) line += ",\"params\":" + params;
    c.sendLine(line + "}");
    bj::value v;
    do {  // notifications may come first
      auto answer = c.readLine();
      // A missing answer becomes a string, not an exception, so callers that poll can test
      // is_object() and try again.
      if (!answer) return bj::value("<no answer>");
      v = bj::parse(*answer);
    } while (!v.as_object().contains("id"));
    // An error becomes a plain string with the prefix "error: ", so one comparison in a table can
    // cover results and errors alike.
    if (auto* e = v.as_object().if_contains("error")) return bj::value("error: " + std::string(e->at("message").as_string()));
    if (auto* r = v.as_object().if_contains("result")) return *r;
    return nullptr;
  }

  // Writes the file straight to disk, as a quick tunnel's client would. Callers send daemon.reload
  // afterwards to make the daemon read it. The projects folder must exist by then, as the stream
  // reports no failure here.
  void writeQuickProject(const std::string& id) {
    std::ofstream(projects + "/" + id + ".yml")
        << "name: quick\nservices:\n  web:\n    target: http://localhost:3000\n    endpoints:\n      - url: app.local\n";
  }

  // The paths below are built from one another during initialisation, so the order of these
  // members matters: home, data, then projects and socket.
  testing::TempDir home;
  std::string data = home.file(".wendrift");
  std::string projects = data + "/projects";
  std::string socket = data + "/daemon.sock";
  std::map<std::string, std::string> env;
};

TEST_F(DaemonTest, OneInstanceStopsCleanlyOnSignalAndOnRequest) {
  auto d = startDaemon();
  // Both ways of starting must refuse, each with its own wording: the foreground start prints an
  // "error: " line, the detached one a plain sentence.
  auto second = cli({"start"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: Daemon is already running\n");
  auto detached = cli({"start", "-d"});
  EXPECT_EQ(detached.status, 1);
  EXPECT_EQ(detached.err, "Daemon is already running.\n");
  EXPECT_FALSE(d->wait(100ms)) << "the first daemon must keep running";

  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: only the owner may connect to the
  // daemon.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  d->signal(SIGTERM);
  // Being told to stop is a normal end, so the status is 0 and not that of a process killed by a
  // signal.
  EXPECT_EQ(d->wait(), 0);
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_NE(d->err().find("received signal signal=terminated"), std::string::npos);
  EXPECT_NE(d->err().find("daemon stopped"), std::string::npos);

  // A socket file left behind by a killed daemon does not block a start.
  auto killed = startDaemon();
  // SIGKILL cannot be caught, so the daemon has no chance to remove its socket. The assertion
  // below makes sure that the stale file is really there before the next start.
  killed->signal(SIGKILL);
  killed->wait();
  ASSERT_TRUE(fs::exists(socket));
  auto again = startDaemon();
  auto stop = cli({"stop", "--json"});
  EXPECT_EQ(stop.status, 0) << stop.err << again->err();
  EXPECT_EQ(stop.out, "{\n  \"status\": \"stopping\"\n}\n");
  // The reply says only that the daemon is stopping, so its exit has to be awaited separately.
  EXPECT_EQ(again->wait(), 0);
  auto none = cli({"stop"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Daemon is not running. Start with: wendrift start\n");
}

TEST_F(DaemonTest, ASocketThatCannotBeBoundIsAFailedStart) {
  // HOME deep enough that the socket path does not fit a socket address.
  std::string deep = home.file(std::string(120, 'h'));
  fs::create_directories(deep);
  auto longEnv = env;
  longEnv["HOME"] = deep;
  std::string sock = deep + "/.wendrift/daemon.sock";
  auto r = testing::runToEnd({WENDRIFT_BIN, "start", "--accept-terms"}, longEnv, home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: Listen on " + sock + ": listen unix " + sock + ": bind: invalid argument\n"),
            std::string::npos)
      << r.err;
  // A daemon that nobody can reach must not announce itself as started before it fails.
  EXPECT_EQ(r.err.find("daemon started"), std::string::npos) << r.err;
}

TEST_F(DaemonTest, RunningOutOfDescriptorsOnlyDelaysClients) {
  // Started by hand because prlimit has to wrap the command. It sets the limit and then becomes
  // the daemon through exec, so the signal sent below reaches the daemon itself.
  Process d({"/usr/bin/prlimit", "--nofile=200:200", WENDRIFT_BIN, "start", "--accept-terms"}, env, home.path());
  ASSERT_TRUE(eventually([&] { return RawClient(socket).connected(); })) << d.err();
  std::vector<int> held;
  // 260 connections are more than a process limited to 200 descriptors can hold. connect() on a
  // Unix socket succeeds as soon as the listener has queued the connection, before it is accepted,
  // so the clients need not notice the shortage.
  for (int i = 0; i < 260; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    held.push_back(fd);
  }
  EXPECT_FALSE(d.wait(1s)) << "the daemon must survive running out of descriptors: " << d.err();
  for (int fd : held) ::close(fd);
  // Closing the held sockets lets the daemon free its descriptors, after which it must serve new
  // clients again. Every attempt uses a new connection and a real call, since connecting alone
  // would prove only that the listener has room in its queue.
  EXPECT_TRUE(eventually([&] {
    RawClient c(socket);
    return c.connected() && call(c, "daemon.status").is_object();
  })) << d.err();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

TEST_F(DaemonTest, ForegroundRestartReplacesTheRunningDaemon) {
  // Generous: on a loaded machine the old daemon's stop and the new one's
  // start each take a while.
  constexpr auto kSlow = 60s;
  auto old = startDaemon();
  // A restart without "-d" becomes the new daemon itself and does not return, so it needs a
  // Process; cli() would wait for its end.
  Process fresh({WENDRIFT_BIN, "restart"}, env, home.path());
  EXPECT_EQ(old->wait(kSlow), 0);
  // A connection may still reach the old daemon as it closes, and then gets
  // no answer.
  auto servedByFresh = [&] {
    RawClient c(socket);
    if (!c.connected()) return false;
    auto status = call(c, "daemon.status");
    // Both daemons use the same socket path, so only the pid tells which one answered. The
    // contains() check comes first because at() throws when the key is missing.
    return status.is_object() && status.as_object().contains("pid") && status.as_object().at("pid") == fresh.pid();
  };
  ASSERT_TRUE(eventually(servedByFresh, kSlow)) << fresh.err();
  EXPECT_TRUE(eventually([&] { return fresh.err().find("daemon started") != std::string::npos; }, kSlow))
      << fresh.err();
  fresh.signal(SIGINT);
  EXPECT_EQ(fresh.wait(kSlow), 0);
}

TEST_F(DaemonTest, LeftoverQuickProjectsAreSweptAtStart) {
  fs::create_directories(projects);
  // Only the first two names have both the prefix "_quick_" and the ending ".yml". The third lacks
  // the leading underscore and the fourth has another ending, so both must survive.
  for (auto name : {"_quick_http_3000_abcd1234.yml", "_quick_.yml", "quick_x.yml", "_quick_notes.txt"})
    std::ofstream(projects + "/" + name) << "name: x\n";
  // The name fits the pattern, but a directory is not a project file and must be left alone.
  fs::create_directories(projects + "/_quick_dir.yml");
  auto d = startDaemon();
  // Checked without polling: the sweep must be finished before the daemon logs that it has
  // started, which is what startDaemon waits for.
  EXPECT_FALSE(fs::exists(projects + "/_quick_http_3000_abcd1234.yml"));
  EXPECT_FALSE(fs::exists(projects + "/_quick_.yml"));
  EXPECT_TRUE(fs::exists(projects + "/quick_x.yml"));
  EXPECT_TRUE(fs::exists(projects + "/_quick_notes.txt"));
  EXPECT_TRUE(fs::is_directory(projects + "/_quick_dir.yml"));
}

TEST_F(DaemonTest, BuiltInMethods) {
  auto d = startDaemon();
  RawClient c(socket);
  // The start-up probe's own connection may still be closing.
  ASSERT_TRUE(eventually([&] { return call(c, "daemon.status").as_object()["clients"] == 1; }));
  auto status = call(c, "daemon.status").as_object();
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["protocol"], 1);
  EXPECT_EQ(status["clients"], 1);
  EXPECT_EQ(status["pid"], d->pid());
  EXPECT_EQ(status["address"], bj::value(socket));
  // The daemon reports its executable with symbolic links resolved, so the expected path has to be
  // resolved too.
  EXPECT_EQ(status["owner_exe"], bj::value(fs::canonical(WENDRIFT_BIN).string()));

  // The rows run in order on one connection and the daemon keeps its state between them. For
  // example, "redact" set to false in one config.set-mcp row is still false in the next, which
  // changes only the access. Rows that appear twice show that repeating the call does no harm.
  struct Case {
    std::string method, params, want;
  } cases[] = {
      {"quick.register", "", "\"error: Invalid params: unexpected end of JSON input\""},
      {"quick.register", "null", "\"error: not a quick-tunnel project: \""},
      {"quick.register", R"({"project_id":"quick_x"})", "\"error: not a quick-tunnel project: quick_x\""},
      {"quick.register", R"({"project_id":"_quick_"})", R"({"status":"ok"})"},
      {"quick.register", R"({"project_id":"_quick_/../../config"})",
       R"x("error: Invalid project ID: Contains invalid character \"/\"")x"},
      {"quick.register", R"({"project_id":"_quick_..x"})", R"x("error: Invalid project ID: Must not be or contain '..'")x"},
      {"services.list", "", "[]"},
      {"projects.list", "", "{}"},
      {"projects.start-all", "", R"({"status":"started"})"},
      {"projects.start-all", "", R"({"status":"started"})"},
      {"config.set-mcp", R"({"access":"admin"})", R"x("error: Invalid access: \"admin\" (use read_only or read_write)")x"},
      {"config.set-mcp", "{}", R"({"access":"read_only","enabled":true,"redact":true})"},
      {"config.set-mcp", R"({"redact":false})", R"({"access":"read_only","enabled":true,"redact":false})"},
      {"config.set-mcp", R"({"access":"read_write"})", R"({"access":"read_write","enabled":true,"redact":false})"},
      {"terms.set-consent", "", R"({"status":"ok"})"},
      {"terms.set-consent", "", R"({"status":"ok"})"},
      {"daemon.set-desktop-version", R"({"version":"2.0.1"})", R"({"status":"ok"})"},
      {"daemon.set-desktop-version", R"({"version":"2.0\r\nX-Evil: 1"})",
       "\"error: Invalid desktop version: control characters are not allowed\""},
      {"daemon.reload", "", R"({"status":"reloaded"})"},
      {"nosuch.method", "", "\"error: Method not found: nosuch.method\""},
  };
  // The wanted text is serialised JSON, so an error, which call() returns as a string, appears in
  // the table with its quotes.
  for (auto& tc : cases) EXPECT_EQ(bj::serialize(call(c, tc.method, tc.params)), tc.want) << tc.method << tc.params;

  std::ifstream in(data + "/config.yml");
  std::string yml((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(yml.find("terms-version: \"2026-07-31\""), std::string::npos) << yml;

  // A hand edit is picked up by reload; the account key never leaves the
  // daemon through config.show.
  {
    // Appending keeps what the daemon has written. The stream is a temporary, closed at the end of
    // the statement, so the text is on disk before the reload reads it.
    std::ofstream(data + "/config.yml", std::ios::app) << "account-key: sk-secret-123\nproxy_http:\n  port: 8080\n";
  }
  EXPECT_EQ(bj::serialize(call(c, "daemon.reload")), R"({"status":"reloaded"})");
  auto shown = bj::serialize(call(c, "config.show"));
  // Searches the whole reply for a part of the key, so the key is found under whatever name it
  // might appear.
  EXPECT_EQ(shown.find("sk-secret"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"device_id\""), std::string::npos);
  // The file sets only the port; the daemon fills in "enabled" as false.
  EXPECT_NE(shown.find(R"("proxy_http":{"enabled":false,"port":8080})"), std::string::npos) << shown;
}

TEST_F(DaemonTest, DeviceIdentityIsMadeOnceAndKept) {
  auto read = [&] {
    std::ifstream in(data + "/config.yml");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  auto d = startDaemon();
  // The file is read only after the daemon has gone, so no late write can change it between the
  // two readings.
  cli({"stop"});
  d->wait();
  std::string first = read();
  auto idStart = first.find("device-id: ");
  ASSERT_NE(idStart, std::string::npos);
  // "device-id: " is 11 characters long, so the value starts 11 after idStart and runs to the end
  // of the line. With idStart 0 and the line break at 32, the length is 32 - 0 - 11 = 21.
  std::string id = first.substr(idStart + 11, first.find('\n', idStart) - idStart - 11);
  if (id.front() == '"' || id.front() == '\'') id = id.substr(1, id.size() - 2);  // quoted when YAML needs it
  EXPECT_EQ(id.size(), 21u) << id;
  // The cast matters because isalnum is undefined for negative values, which a plain char may
  // hold.
  for (char ch : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-');
  EXPECT_NE(d->err().find("generated device ID"), std::string::npos);
  // Equal text alone would not show that the second start left the file alone, since it could have
  // written the same bytes again. The modification time does.
  auto mtime = fs::last_write_time(data + "/config.yml");
  auto d2 = startDaemon();
  cli({"stop"});
  d2->wait();
  EXPECT_EQ(read(), first);
  EXPECT_EQ(fs::last_write_time(data + "/config.yml"), mtime);
  EXPECT_EQ(d2->err().find("generated device ID"), std::string::npos);
}

TEST_F(DaemonTest, ConcurrentStartsOnAFreshHomeLeaveOneDaemonThatOwnsTheFiles) {
  // Removes even the data folder, so the five processes also race to create it.
  fs::remove_all(data);
  std::vector<std::unique_ptr<Process>> starts;
  // startDaemon is not used because it waits for each daemon to be ready, and the starts have to
  // overlap.
  for (int i = 0; i < 5; ++i)
    starts.push_back(
        std::make_unique<Process>(std::vector<std::string>{WENDRIFT_BIN, "start", "--accept-terms"}, env, home.path()));
  ASSERT_TRUE(eventually([&] { return RawClient(socket).connected(); }, 30s));
  std::vector<Process*> running;
  // Counts afresh on each poll. wait(0ms) does not block and gives no value while the process
  // still runs. Zero survivors also end the polling, so that the assertion after it fails at once
  // and not after 40 seconds.
  auto settled = [&] {
    running.clear();
    for (auto& p : starts)
      if (!p->wait(0ms)) running.push_back(p.get());
    return running.size() <= 1;
  };
  ASSERT_TRUE(eventually(settled, 40s)) << running.size() << " still running";
  ASSERT_EQ(running.size(), 1u);
  for (auto& p : starts) {
    if (p.get() == running.front()) continue;
    EXPECT_EQ(p->wait(0ms), 1) << p->err();
    // The whole log is compared: a losing process must give up before it logs anything else, such
    // as making a device ID of its own.
    EXPECT_EQ(p->err(), "error: Daemon is already running\n");
  }
  Process& survivor = *running[0];

  RawClient c(socket);
  auto shown = call(c, "config.show");
  ASSERT_TRUE(shown.is_object()) << shown;
  std::string deviceId(shown.as_object().at("daemon").as_object().at("device_id").as_string());
  std::ifstream settings(data + "/config.yml");
  std::string onDisk((std::istreambuf_iterator<char>(settings)), {});
  // The ID in the survivor's memory, in the settings file and in its log must be one and the same.
  // If a losing process had written the file, the copy on disk would differ.
  EXPECT_NE(onDisk.find(deviceId), std::string::npos) << onDisk;
  EXPECT_NE(survivor.err().find("generated device ID device_id=" + deviceId), std::string::npos) << survivor.err();

  // The same ownership check for the root certificate: what the daemon hands out must equal the
  // file on disk.
  auto root = call(c, "certificates.get-root");
  ASSERT_TRUE(root.is_object()) << root;
  std::ifstream pem(data + "/certs/rootCA.pem");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(pem)), {}),
            std::string(root.as_object().at("cert_pem").as_string()));
  survivor.signal(SIGTERM);
  EXPECT_EQ(survivor.wait(20s), 0);
}

// A fresh temporary may be another process's write under way: a second
// start writing the settings while the first one sweeps.
TEST_F(DaemonTest, StartClearsItsOwnWriteLeftovers) {
  fs::create_directories(projects);
  for (const auto& folder : {data, projects}) {
    std::ofstream(folder + "/.tmp-1234567890") << "half a write";
    // The time is set after the stream above has closed, since a later write would make the file
    // new again. Two minutes is old enough for the daemon to treat it as abandoned; the files
    // written next keep the current time.
    fs::last_write_time(folder + "/.tmp-1234567890", fs::file_time_type::clock::now() - std::chrono::minutes(2));
    std::ofstream(folder + "/.tmp-1234567891") << "a write under way";
    std::ofstream(folder + "/.tmp-notours") << "someone else's";
  }
  auto d = startDaemon();
  for (const auto& folder : {data, projects}) {
    EXPECT_FALSE(fs::exists(folder + "/.tmp-1234567890")) << folder;
    EXPECT_TRUE(fs::exists(folder + "/.tmp-1234567891")) << folder;
    EXPECT_TRUE(fs::exists(folder + "/.tmp-notours")) << folder;
  }
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0);
}

TEST_F(DaemonTest, ClosedClientsQuickProjectIsRemoved) {
  auto d = startDaemon();
  const std::string id = "_quick_http_3000_abcd1234";
  {
    RawClient c(socket);
    // Registering ties the project ID to this connection, which is how the daemon knows what to
    // remove when the connection closes at the end of the block.
    EXPECT_EQ(bj::serialize(call(c, "quick.register", R"({"project_id":")" + id + "\"}")), R"({"status":"ok"})");
    writeQuickProject(id);
    call(c, "daemon.reload");
    EXPECT_EQ(call(c, "projects.list").as_object().size(), 1u);
  }
  // The daemon notices the closed connection in its own time, so both the file and the list are
  // polled. They are checked separately because one may change before the other.
  EXPECT_TRUE(eventually([&] { return !fs::exists(projects + "/" + id + ".yml"); }));
  RawClient c(socket);
  EXPECT_TRUE(eventually([&] { return call(c, "projects.list").as_object().empty(); }));
}

TEST_F(DaemonTest, EphemeralDaemonExitsWhenNoQuickProjectIsLeft) {
  auto d = startDaemon({"--ephemeral"});
  {
    // A quick project registered and written within the grace period keeps it alive.
    RawClient c(socket);
    // Registration comes first, then the file, then the reload that makes the daemon see it.
    call(c, "quick.register", R"({"project_id":"_quick_tcp_22_00000001"})");
    writeQuickProject("_quick_tcp_22_00000001");
    call(c, "daemon.reload");
    EXPECT_FALSE(d->wait(2500ms)) << d->err();
    // Saved projects stay hidden until start-all.
    EXPECT_EQ(bj::serialize(call(c, "daemon.status").as_object()["projects"]), "1");
    // Removes the project by hand while its client is still connected, so it is the reload that
    // tells the daemon that nothing is left to stay for.
    fs::remove(projects + "/_quick_tcp_22_00000001.yml");
    call(c, "daemon.reload");
  }
  EXPECT_EQ(d->wait(5s), 0);
  EXPECT_NE(d->err().find("auto-exit: no quick projects after grace period"), std::string::npos);
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(DaemonTest, ClientRefusesADaemonOfAnotherProtocol) {
  fs::create_directories(data);
  // Listens at the usual socket path and reports protocol 2. It would answer daemon.stop as well,
  // so a client that ignored the mismatch would appear to succeed.
  fakes::FakeDaemon fake(socket, [](const auto& c, const bj::object& req, const std::string& id) {
    std::string m(req.at("method").as_string());
    if (m == "daemon.identify") c->reply(id, R"({"status":"ok"})");
    if (m == "daemon.status") c->reply(id, R"({"protocol":2,"owner_exe":"/opt/old/wendrift"})");
    if (m == "daemon.stop") c->reply(id, R"({"status":"stopping"})");
  });
  auto r = cli({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Daemon is protocol v2, this client requires v1.\nDaemon binary: /opt/old/wendrift\n"
            "Stop the running daemon and restart with a matching version.\n");
  // The refusal must come before any attempt to stop: the message alone would not show that the
  // request was never sent.
  for (auto& line : fake.receivedLines()) EXPECT_EQ(line.find("daemon.stop"), std::string::npos);
}

}  // namespace
}  // namespace wendrift::e2e

namespace wendrift::e2e {
namespace {

// For daemons started with "-d". These are not children of the test, so there is no Process to
// wait on; the pid comes from daemon.status and the rest from /proc.
class DetachedTest : public DaemonTest {
 protected:
  // The result is ignored because a test may end with no daemon running, as when the start was
  // meant to fail.
  void TearDown() override { cli({"stop"}); }
  pid_t daemonPid(RawClient& c) { return static_cast<pid_t>(call(c, "daemon.status").as_object()["pid"].as_int64()); }
  // The kernel ends each argument with a zero byte, so the text holds zeros inside and after the
  // last word.
  std::string cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST_F(DetachedTest, StartAndRestartInTheBackground) {
  auto first = cli({"start", "-d", "-v", "--json", "--accept-terms"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Daemon started\n");
  RawClient c(socket);
  pid_t pid = daemonPid(c);
  // Only "start" is passed on, in a new session rooted at /.
  EXPECT_EQ(cmdline(pid), std::string(WENDRIFT_BIN) + '\0' + "start" + '\0');
  // A process whose session ID equals its own pid leads its session, so closing the terminal of
  // the command that started it does not take the daemon down.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), "/");

  auto second = cli({"start", "-d"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Daemon is already running.\n");

  // This connection belongs to the daemon that is about to be replaced; the new one is reached
  // through a new client, and its pid must differ.
  c.close();
  auto restarted = cli({"restart", "-d"});
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "Daemon restarted\n");
  RawClient d(socket);
  EXPECT_NE(daemonPid(d), pid);
}

TEST_F(DetachedTest, EphemeralIsPassedOn) {
  ASSERT_EQ(cli({"start", "-d", "--ephemeral", "--accept-terms"}).status, 0);
  RawClient c(socket);
  // Unlike the flags in the test above, this one changes how the daemon behaves, so it has to
  // reach the background process.
  EXPECT_EQ(cmdline(daemonPid(c)), std::string(WENDRIFT_BIN) + '\0' + "start" + '\0' + "--ephemeral" + '\0');
}

TEST_F(DetachedTest, ADaemonThatCannotStartIsReportedAsSuch) {
  // A projects directory that cannot be created makes the daemon fail at once.
  std::ofstream(data + "/config.yml") << "terms-version: \"2026-07-31\"\n";
  std::ofstream(data + "/projects") << "not a directory";
  // No --accept-terms is needed, as the settings file already holds the accepted version; the
  // start therefore gets past the terms check and fails later, in the daemon.
  auto r = cli({"start", "-d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The background daemon's own error is not shown to the user, so the command points to a
  // foreground start, where it can be seen.
  EXPECT_EQ(r.err, "error: daemon did not start (run `wendrift start` to see why)\n");
}

}  // namespace
}  // namespace wendrift::e2e
