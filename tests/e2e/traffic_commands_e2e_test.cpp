// The traffic commands against a scripted inspector: filters, the exact
// table, exports and their failures, and watch on a real terminal.

#include <signal.h>

#include <fstream>

#include "e2e/scripted_daemon.hpp"
#include "support/terminal.hpp"

namespace wendrift::e2e {
namespace {

using namespace std::chrono_literals;

// Newest first, as the inspector lists them; the newest has no response yet.
const std::string kRequests =
    R"([{"id":"c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3","project_id":"demo","method":"POST","url":"http://api.demo.local/orders?x=1",)"
    R"("host":"api.demo.local","path":"/orders?x=1","body_size":10,"is_body_saved":true,"timestamp":"2026-01-02T10:00:03.5Z"},)"
    R"({"id":"b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2","project_id":"demo","method":"GET","url":"https://shop.wendrift.app/missing",)"
    R"("host":"localhost:3000","original_host":"shop.wendrift.app","path":"/missing","body_size":0,"is_body_saved":false,)"
    R"("timestamp":"2026-01-02T10:00:02Z"},)"
    R"({"id":"a1","project_id":"other","method":"get","url":"https://shop.wendrift.app/","host":"shop.wendrift.app",)"
    R"("path":"/","body_size":0,"is_body_saved":false,"timestamp":"2026-01-02T10:00:01Z"}])";

// Joined to the requests by request_id; the newest request has no partner here. Durations are in
// nanoseconds and are cut, not rounded, to milliseconds: 12500000 shows as 12ms.
const std::string kResponses =
    R"([{"request_id":"b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2","status_code":404,"body_size":9,"body_bytes":9,)"
    R"("is_body_saved":true,"duration":12500000,"timestamp":"2026-01-02T10:00:02Z"},)"
    R"({"request_id":"a1","status_code":200,"body_size":5,"body_bytes":5,"is_body_saved":true,"duration":3000000,)"
    R"("timestamp":"2026-01-02T10:00:01Z"}])";

// 1536 bytes are 1.5 KB, shown rounded as "2 KB", while 1572864 bytes are shown as "1.5 MB".
const std::string kOn = R"({"enabled":true,"entries":3,"memory_used":1536,"disk_used":1572864})";
const std::string kOff = R"({"enabled":false,"entries":0,"memory_used":0,"disk_used":0})";

class TrafficCommandsTest : public ScriptedDaemonTest {
 protected:
  // Tables show the time of day in the local zone, so the zone is fixed to make the "Z" timestamps
  // come out as 10:00:03 on any machine.
  TrafficCommandsTest() { env["TZ"] = "UTC"; }
};


TEST_F(TrafficCommandsTest, ListingFilters) {
  // Listing needs the requests and responses for its rows, and the status to word the message for
  // an empty list.
  startDaemon({{"request-inspector.get-requests", {kRequests}},
               {"request-inspector.get-responses", {kResponses}},
               {"request-inspector.status", {kOn}}});
  // A --last that is no positive number, or a --host without a value, is ignored and gives the
  // full list, but a --status that is no number matches nothing. Host and method match in any
  // case, and part of a host is enough: SHOP finds shop.wendrift.app. The table cuts ids to eight
  // characters, drops the query from /orders?x=1, and shows the original host rather than
  // localhost:3000.
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{}, golden("traffic-ls.txt"), ""},
      {{"--last", "abc"}, golden("traffic-ls.txt"), ""},
      {{"--last", "-1"}, golden("traffic-ls.txt"), ""},
      {{"--host"}, golden("traffic-ls.txt"), ""},
      {{"--last", "1"}, "ID        TIME      METHOD  STATUS  DUR  PATH     HOST\n"
                        "c3c3c3c3  10:00:03  POST    -       0ms  /orders  api.demo.local\n", ""},
      {{"--status", "4xx", "--last", "+5"}, "ID        TIME      METHOD  STATUS  DUR   PATH      HOST\n"
                                            "b2b2b2b2  10:00:02  GET     404     12ms  /missing  shop.wendrift.app\n", ""},
      {{"--host", "SHOP", "--method", "GET", "--project", "other"},
       "ID  TIME      METHOD  STATUS  DUR  PATH  HOST\na1  10:00:01  get     200     3ms  /     shop.wendrift.app\n", ""},
      // A pending request counts as status 0.
      {{"--status", "0"}, "ID        TIME      METHOD  STATUS  DUR  PATH     HOST\n"
                          "c3c3c3c3  10:00:03  POST    -       0ms  /orders  api.demo.local\n", ""},
      {{"--status", "abc"}, "", "No captured traffic yet.\n"},
      {{"--json", "--status", "404"},
       R"({"id":"b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2","method":"GET","status":404,"path":"/missing","host":"shop.wendrift.app",)"
       R"("project_id":"demo","duration_ms":12,"req_bytes":0,"resp_bytes":9,"time":"2026-01-02T10:00:02Z"})"
       "\n",
       ""},
      {{"--json", "--status", "abc"}, "", ""},
  };
  expectCases({"traffic", "ls"}, cases);

  answer("request-inspector.get-requests", {"[]"});
  // The status has to change along with the list: with capture still on, an empty list would only
  // say "No captured traffic yet."
  answer("request-inspector.status", {kOff});
  auto off = cli({"traffic", "list"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.err, "No captured traffic. Capture is off. Enable it with: wendrift traffic enable\n");
  // An answer that does not decode is an empty list.
  answer("request-inspector.get-requests", {R"({"oops":1})"});
  // Capture is still off, so the message must equal the one for a truly empty list.
  EXPECT_EQ(cli({"traffic", "ls"}).err, off.err);
}

TEST_F(TrafficCommandsTest, StatusSwitchesAndExports) {
  startDaemon({{"request-inspector.status", {kOn}},
               {"request-inspector.enable", {R"({"status":"enabled"})"}},
               {"request-inspector.disable", {R"({"status":"disabled"})"}},
               {"request-inspector.clear", {R"({"status":"cleared"})"}},
               {"request-inspector.export", {R"({"format":"markdown","content":"# GET /\n\nno break at the end"})"}}});
  // The last field is the export request expected from the row, "" when none may be sent. "har" is
  // sent as "json", and a trailing --format without a value falls back to markdown. In "get
  // --format b2" the b2 is taken as the format, which leaves no id and gives the usage line. The
  // content is printed as it is, with no line break added, even with --json.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err, exportParams;
  } cases[] = {
      {{"status"}, 0, "Capture:  on\nEntries:  3\nMemory:   2 KB\nDisk:     1.5 MB\n", "", ""},
      {{"status", "--json"}, 0,
       "{\n  \"enabled\": true,\n  \"entries\": 3,\n  \"memory_used\": 1536,\n  \"disk_used\": 1572864\n}\n", "", ""},
      {{"enable"}, 0, "Traffic capture enabled\n", "", ""},
      {{"disable"}, 0, "Traffic capture disabled\n", "", ""},
      {{"clear", "--json"}, 0, "{\n  \"status\": \"cleared\"\n}\n", "", ""},
      {{"get", "b2b2b2b2"}, 0, "# GET /\n\nno break at the end", "",
       R"({"id":"b2b2b2b2","format":"markdown","redact":false,"include_response":true})"},
      {{"get", "--redact", "-x", "b2b2b2b2", "later", "--format"}, 0, "# GET /\n\nno break at the end", "",
       R"({"id":"b2b2b2b2","format":"markdown","redact":true,"include_response":true})"},
      {{"get", "--format", "har", "b2", "--json"}, 0, "# GET /\n\nno break at the end", "",
       R"({"id":"b2","format":"json","redact":false,"include_response":true})"},
      {{"get", "--format", "b2"}, 1, "",
       "Usage: wendrift traffic get <id> [--format markdown|curl|http|har|json] [--redact]\n", ""},
      {{}, 1, "", "Usage: wendrift traffic <status|enable|disable|clear|ls|get|watch>\n", ""},
      {{"foo"}, 1, "", "Unknown traffic command: foo\n", ""},
  };
  // The log holds only this row's calls. If no export was made, the string stays empty and matches
  // the rows that expect none.
  expectCases({"traffic"}, cases, [this](const Case& c, const testing::RunResult&, const std::string& label) {
    std::string sent;
    for (auto& call : calls())
      if (call.method == "request-inspector.export") sent = call.params;
    EXPECT_EQ(sent, c.exportParams) << label;
  });

  // A failed export: the daemon's message while capture is on, the hint when off.
  answer("request-inspector.export", {"", -32603, "request not found: zz"});
  // The export fails in the same way here and below; only the capture status differs, and it
  // decides which message the user sees.
  auto on = cli({"traffic", "get", "zz"});
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(on.err, "error: request not found: zz\n");
  answer("request-inspector.status", {kOff});
  auto off = cli({"traffic", "get", "zz"});
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(off.err, "Inspector is off. Run: wendrift traffic enable\n");
  // Fields that do not decode read as zero.
  answer("request-inspector.status", {R"({"enabled":"yes","entries":"3","memory_used":1023})"});
  // The text "yes" is not a boolean and reads as off, "3" is not a number and reads as 0, and the
  // missing disk_used is 0 as well. 1023 is one short of a kilobyte, so it stays in bytes.
  EXPECT_EQ(cli({"traffic", "status"}).out, "Capture:  off\nEntries:  0\nMemory:   1023 B\nDisk:     0 B\n");
}

// Watch shows an exchange once its response arrives, never one whose request
// it did not see, and ends quietly on Ctrl-C or loudly when the daemon goes.
class TrafficWatchTest : public TrafficCommandsTest {
 protected:
  // The connection that asks for the capture status is the watch's.
  void keepWatcher() {
    // Must be set before the watch starts, or its status request is missed. The hook runs on the
    // daemon's thread with the base class's lock held, so it uses a lock of its own to hand the
    // connection to the test.
    onCall([this](const std::shared_ptr<fakes::FakeDaemon::Conn>& c, const std::string& method, const std::string&) {
      if (method != "request-inspector.status") return;
      std::lock_guard lock(mu);
      conn = c;
    });
  }
  // Null until a status request has arrived, so tests wait for the "Watching traffic" line first
  // and then check the pointer.
  std::shared_ptr<fakes::FakeDaemon::Conn> watcher() {
    std::lock_guard lock(mu);
    return conn;
  }
  // Guards conn, which the daemon's thread writes and the test's thread reads.
  std::mutex mu;
  std::shared_ptr<fakes::FakeDaemon::Conn> conn;
};

TEST_F(TrafficWatchTest, RowsAppearAsExchangesComplete) {
  // Capture is off, which must bring a warning but not stop the watch.
  startDaemon({{"request-inspector.status", {kOff}}});
  keepWatcher();
  testing::Terminal term(home.path(), env);
  // Its pid, for the Ctrl-C a terminal would send to it.
  auto w = term.run("echo $$ > '" + home.file("pid") + "'; exec '" + WENDRIFT_BIN + "' traffic watch --host shop");
  ASSERT_TRUE(term.waitFor(w, "Watching traffic (Ctrl-C to stop)...")) << term.screen(w);
  EXPECT_NE(term.screen(w).find("Capture is off, so nothing will stream yet. Enable it with: wendrift traffic enable"),
            std::string::npos);
  auto c = watcher();
  ASSERT_TRUE(c);
  auto requests = boost::json::parse(kRequests).as_array();
  auto responses = boost::json::parse(kResponses).as_array();
  // Seen before the watch: its response alone shows nothing.
  c->notify("request-inspector.new-response", json::write(responses[1]));
  // This is the request from shop.wendrift.app that the filter lets through. The next one is for
  // api.demo.local and must never show.
  c->notify("request-inspector.new-request", json::write(requests[1]));
  c->notify("request-inspector.new-request", json::write(requests[0]));
  // An event that does not parse must be skipped without ending the watch; the rows expected below
  // come after it.
  c->notify("request-inspector.new-request", "not json");
  c->notify("request-inspector.new-response", json::write(responses[0]));
  // Filtered out by --host.
  c->notify("request-inspector.new-response", R"({"request_id":"c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3","status_code":201})");
  // Now that the request for a1 has been seen, the same response that showed nothing at the start
  // completes a row.
  c->notify("request-inspector.new-request", json::write(requests[2]));
  c->notify("request-inspector.new-response", json::write(responses[1]));
  // This row belongs to the last event sent, so once it shows, the earlier ones have been dealt
  // with and the check that c3c3c3c3 is absent means something. Rows are joined by two spaces
  // without padding, since the widths of later rows cannot be known.
  ASSERT_TRUE(term.waitFor(w, "a1  10:00:01  get  200  3ms  /  shop.wendrift.app")) << term.screen(w);
  std::string screen = term.screen(w);
  // The first row must follow the heading directly and a1 must follow that row, which shows that
  // the early response and the bad event printed nothing.
  EXPECT_NE(screen.find("...\nb2b2b2b2  10:00:02  GET  404  12ms  /missing  shop.wendrift.app\na1  "), std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("c3c3c3c3"), std::string::npos) << screen;
  // The shell wrote its own pid and then replaced itself with the client through exec, so the
  // number is the client's.
  std::ifstream pidFile(home.file("pid"));
  pid_t pid = 0;
  pidFile >> pid;
  // A pid of 0 would make kill signal the test's own process group.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGINT);
  // Ctrl-C is the normal way to end a watch, so it counts as success.
  EXPECT_EQ(term.exitStatus(w), 0) << term.screen(w);
  EXPECT_NE(term.screen(w).find("[exit 0]"), std::string::npos) << term.screen(w);

  // The daemon goes away: said so, status 1.
  auto lost = term.run(std::string("'") + WENDRIFT_BIN + "' traffic watch --json");
  ASSERT_TRUE(term.waitFor(lost, "Watching traffic")) << term.screen(lost);
  fake().closeAll();
  // Losing the daemon is a failure, unlike Ctrl-C, so a script can tell the two apart.
  EXPECT_EQ(term.exitStatus(lost), 1) << term.screen(lost);
  EXPECT_NE(term.screen(lost).find("Lost the connection to the daemon; stopped watching."), std::string::npos);
}

TEST_F(TrafficWatchTest, JSONEventsAndTermination) {
  startDaemon({{"request-inspector.status", {kOn}}});
  keepWatcher();
  testing::Process p({WENDRIFT_BIN, "traffic", "watch", "--json", "--last", "1"}, env, home.path());
  ASSERT_TRUE(testing::eventually([&] { return p.err().find("Watching traffic") != std::string::npos; })) << p.err();
  // With capture on, the heading is all that standard error may hold.
  EXPECT_EQ(p.err(), "Watching traffic (Ctrl-C to stop)...\n");
  auto c = watcher();
  auto requests = boost::json::parse(kRequests).as_array();
  auto responses = boost::json::parse(kResponses).as_array();
  // The indexes are shifted because the newest request has no response: requests 1 and 2 pair with
  // responses 0 and 1.
  for (int i : {1, 2}) c->notify("request-inspector.new-request", json::write(requests[i]));
  for (int i : {0, 1}) c->notify("request-inspector.new-response", json::write(responses[i]));
  // Counting line breaks waits for two whole lines, so the comparison below cannot catch one half
  // written. The process is still running, so each event has to be flushed as it is printed.
  ASSERT_TRUE(testing::eventually([&] {
    std::string out = p.out();
    return std::count(out.begin(), out.end(), '\n') == 2;
  })) << p.out() << p.err();
  // One compact object per line. Both exchanges appear in spite of --last 1, so that flag does not
  // limit a watch. The method keeps the case it was sent with, as in "get".
  EXPECT_EQ(p.out(),
            R"({"event":"exchange","id":"b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2","method":"GET","status":404,"path":"/missing",)"
            R"("host":"shop.wendrift.app","project_id":"demo","duration_ms":12,"req_bytes":0,"resp_bytes":9,)"
            R"("time":"2026-01-02T10:00:02Z"})"
            "\n"
            R"({"event":"exchange","id":"a1","method":"get","status":200,"path":"/","host":"shop.wendrift.app",)"
            R"("project_id":"other","duration_ms":3,"req_bytes":0,"resp_bytes":5,"time":"2026-01-02T10:00:01Z"})"
            "\n");
  p.signal(SIGTERM);
  // SIGTERM ends the watch as quietly as Ctrl-C, with status 0.
  EXPECT_EQ(p.wait(10s), 0);
}

}  // namespace
}  // namespace wendrift::e2e
