// The snapshot commands against a scripted daemon that publishes: what is
// sent, the wait for this command's own result, and the refusals.

#include <filesystem>

#include "e2e/scripted_daemon.hpp"

namespace wendrift::e2e {
namespace {

namespace fs = std::filesystem;

// Three rows for three cases: a fresh Snapshot with every column filled, a stale one that serves
// live, and one that is building with nothing served. Keys are left out or empty on purpose, since
// the table must print "-" for both. The add and update checks use this list too:
// demo.wendrift.app is on it, while fresh.wendrift.app and none.wendrift.app are not.
const std::string kList =
    R"([{"url":"demo.wendrift.app","service":"web","mode":"folder","source":"/srv/site","published_at":"","serving":"snapshot","stale":false,"building":false},)"
    R"({"url":"old.wendrift.app","service":"api","serving":"live","stale":true,"building":false},)"
    R"({"url":"new.wendrift.app","service":"app","mode":"","serving":"none","building":true}])";

// Adds two helpers to the scripted daemon: one pushes the notifications of a publication, the
// other looks up what a command sent.
class SnapshotCommandsTest : public ScriptedDaemonTest {
 protected:
  // Publishing answers with progress (another client's first) and a result,
  // all before the call's own answer.
  void publishes(const std::string& resultTail) {
    // The hook runs on the daemon's thread while the base class holds its lock, so it must not use
    // calls(), answer() or onCall(), which take the same lock. The tail is captured by value
    // because the hook outlives this call.
    onCall([resultTail](const std::shared_ptr<fakes::FakeDaemon::Conn>& c, const std::string& method,
                        const std::string& params) {
      // A prefix test, so it covers both tunnel.snapshot.publish and
      // tunnel.snapshot.publish-folder. Other methods have to leave here, because their params
      // need not hold a setup_id to read.
      if (method.rfind("tunnel.snapshot.publish", 0) != 0) return;
      // The client picks the id, so the notifications can only be addressed to it by reading the
      // id back from its request.
      std::string id(boost::json::parse(params).at("setup_id").as_string());
      c->notify("snapshot.folder.progress", R"({"setup_id":"cli-other","stage":"building"})");
      // A client that took the first result it saw would stop here and fail with "not ours".
      c->notify("snapshot.folder.result", R"({"setup_id":"cli-other","ok":false,"error":"not ours"})");
      c->notify("snapshot.folder.progress", R"({"setup_id":")" + id + R"(","stage":"building"})");
      c->notify("snapshot.folder.progress", R"({"setup_id":")" + id + R"(","stage":"uploading"})");
      // The tail is raw JSON members without braces and must not be empty, as a comma comes before
      // it. With "ok":false it gives {"setup_id":"cli-...","ok":false}.
      c->notify("snapshot.folder.result", R"({"setup_id":")" + id + R"(",)" + resultTail + "}");
    });
  }
  std::string sent(const std::string& method) {
    for (auto& c : calls())
      if (c.method == method) return c.params;
    return "<none>";
  }
};

TEST_F(SnapshotCommandsTest, PublishingWaitsForItsOwnResult) {
  // The list is in the table because add and update decide by it whether a Snapshot exists.
  startDaemon({{"tunnel.snapshot.publish-folder", {R"({"status":"started"})"}},
               {"tunnel.snapshot.publish", {R"({"status":"started"})"}},
               {"tunnel.snapshot.list", {kList}}});
  // 1572864 bytes are 1.5 * 1024 * 1024, shown as "1.5 MB". The last two members are extras that
  // the command's JSON output must leave out.
  publishes(R"("ok":true,"url":"fresh.wendrift.app","file_count":3,"size_bytes":1572864,"project_id":"p","idx":0)");
  // Paths are made absolute against the command's working directory, the test's own.
  const std::string site = fs::current_path().string() + "/site";

  auto r = cli({"snapshot", "publish", "--name", "My Site", "site"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "https://fresh.wendrift.app\n");
  // Progress and the size go to standard error, which leaves the URL alone on standard output for
  // scripts to read. Each stage shows once, so the other client's "building" added no line.
  EXPECT_EQ(r.err, "Building…\nPublishing…\n3 files · 1.5 MB\n");
  auto params = boost::json::parse(sent("tunnel.snapshot.publish-folder")).as_object();
  EXPECT_EQ(params.at("folder").as_string(), site);
  EXPECT_EQ(params.at("name").as_string(), "My Site");
  std::string id(params.at("setup_id").as_string());
  // "cli-" and 16 lower-case hex digits make 20 characters. The digit check starts at index 4,
  // since the prefix itself holds characters that are not hex.
  EXPECT_TRUE(id.size() == 20 && id.rfind("cli-", 0) == 0 && id.find_first_not_of("0123456789abcdef", 4) == std::string::npos)
      << id;

  clearCalls();
  // An empty name is the same as none: the request must have no "name" key at all. JSON mode also
  // drops the progress lines.
  auto j = cli({"snapshot", "publish", home.file("site"), "--json", "--name", ""});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.err, "");
  params = boost::json::parse(sent("tunnel.snapshot.publish-folder")).as_object();
  EXPECT_FALSE(params.contains("name"));
  // The id differs on each run, so the expected line is built from the request just recorded.
  // "error" is printed as "" although the result did not carry it.
  EXPECT_EQ(j.out, R"({"setup_id":")" + std::string(params.at("setup_id").as_string()) +
                       R"(","ok":true,"error":"","url":"fresh.wendrift.app","file_count":3,"size_bytes":1572864})"
                       "\n");

  // add: only where no Snapshot is yet; update: only where one is.
  clearCalls();
  // Not on the list, so add goes ahead. The URL is sent as typed, with its capital letter.
  auto added = cli({"snapshot", "add", "Fresh.wendrift.app", "site"});
  EXPECT_EQ(added.status, 0) << added.err;
  params = boost::json::parse(sent("tunnel.snapshot.publish")).as_object();
  EXPECT_EQ(params.at("url").as_string(), "Fresh.wendrift.app");
  EXPECT_EQ(params.at("folder").as_string(), site);

  clearCalls();
  // Scheme, case and path are ignored when the list is searched, so this finds demo.wendrift.app,
  // yet the daemon still gets the text as typed.
  auto updated = cli({"snapshot", "update", "HTTPS://DEMO.wendrift.app/x"});
  EXPECT_EQ(updated.status, 0) << updated.err;
  params = boost::json::parse(sent("tunnel.snapshot.publish")).as_object();
  EXPECT_EQ(params.at("url").as_string(), "HTTPS://DEMO.wendrift.app/x");
  // Without --path the key is absent, not empty.
  EXPECT_FALSE(params.contains("folder"));
  clearCalls();
  EXPECT_EQ(cli({"snapshot", "update", "demo.wendrift.app", "--path", "site"}).status, 0);
  EXPECT_EQ(boost::json::parse(sent("tunnel.snapshot.publish")).at("folder").as_string(), site);

  // The first two rows are refused by what the list says, and their messages name the bare
  // lower-case host even when a full URL was typed. The others are refused by their arguments.
  // Every row keeps the default status of 1.
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
    int status = 1;
  } refusals[] = {
      {{"add", "https://Demo.Wendrift.App/page", "site"},
       "demo.wendrift.app already has a snapshot. Use `wendrift snapshot update demo.wendrift.app` to refresh it.\n"},
      {{"update", "none.wendrift.app"},
       "none.wendrift.app has no snapshot yet. Use `wendrift snapshot add none.wendrift.app <path>` to add one.\n"},
      {{"add", "demo.wendrift.app"}, "Usage: wendrift snapshot add <url> <path>\n"},
      {{"publish", "--name", "x"}, "Usage: wendrift snapshot publish <path> [--name <name>]\n"},
      {{"update", "--path", "site"}, "Usage: wendrift snapshot update <url> [--path <path>]\n"},
      {{}, golden("help-snapshot.txt")},
      {{"push"}, "Unknown snapshot command: push\n" + golden("help-snapshot.txt")},
  };
  expectCases({"snapshot"}, refusals, [this](const Refusal&, const testing::RunResult&, const std::string& label) {
    EXPECT_EQ(sent("tunnel.snapshot.publish"), "<none>") << label;
  });

  // The list failing counts as no Snapshot.
  answer("tunnel.snapshot.list", {"", -32603, "boom"});
  // The same URL was updated without trouble above. Only the list's answer has changed, and its
  // "boom" is not shown to the user.
  EXPECT_EQ(cli({"snapshot", "update", "demo.wendrift.app"}).err,
            "demo.wendrift.app has no snapshot yet. Use `wendrift snapshot add demo.wendrift.app <path>` to add one.\n");
}

TEST_F(SnapshotCommandsTest, AFailedPublicationShowsItsError) {
  startDaemon({{"tunnel.snapshot.publish-folder", {R"({"status":"started"})"}}});
  // The call itself is answered with "started"; the failure comes only in the pushed result.
  publishes(R"("ok":false,"error":"Build failed: npm run build exited with 1")");
  for (bool json : {false, true}) {
    std::vector<std::string> args{"snapshot", "publish", "."};
    if (json) args.push_back("--json");
    auto r = cli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // JSON mode removes the progress lines but not the error, which stays plain text on standard
    // error, with standard output empty.
    EXPECT_EQ(r.err, std::string(json ? "" : "Building…\nPublishing…\n") + "Build failed: npm run build exited with 1\n");
  }
  // The hook has to go first, or it would still push a result ahead of the refusal set up next.
  onCall(nullptr);
  answer("tunnel.snapshot.publish-folder", {"", -32603, "No account key"});
  auto refused = cli({"snapshot", "publish", "."});
  EXPECT_EQ(refused.status, 1);
  // A refused call is printed with "error: " in front, unlike the failed build above, and no
  // progress line comes before it.
  EXPECT_EQ(refused.err, "error: No account key\n");
}

TEST_F(SnapshotCommandsTest, ListRemoveAndComments) {
  startDaemon({{"tunnel.snapshot.list", {kList}},
               {"tunnel.snapshot.remove", {R"({"status":"removed"})"}},
               {"tunnel.comments.status",
                {R"({"urls":[{"tunnel_url":"demo.wendrift.app","state":"open","open_count":1,"total_count":3,)"
                 R"("latest_at":"2026-01-01T00:00:00Z","unread_count":2}]})"}},
               {"tunnel.snapshot.set-comments", {R"({"state":"open"})"}}});
  auto ls = cli({"snapshot", "ls"});
  // Building wins the FRESH column for the last row, which has no "stale" key. The empty mode and
  // published_at print "-" just as missing ones do.
  EXPECT_EQ(ls.out,
            "URL                SERVING   MODE    FRESH     PUBLISHED  SOURCE\n"
            "demo.wendrift.app  snapshot  folder  yes       -          /srv/site\n"
            "old.wendrift.app   live      -       stale     -          -\n"
            "new.wendrift.app   none      -       building  -          -\n");

  // Comments are warned about; without a terminal, and in JSON mode, nothing is asked.
  auto rm = cli({"snapshot", "rm", "Demo.wendrift.app"});
  EXPECT_EQ(rm.status, 0);
  EXPECT_EQ(rm.out, "Snapshot removed\n");
  // The counts come from the entry for demo.wendrift.app, found in spite of the capital D, while
  // the hint repeats the URL as typed.
  EXPECT_EQ(rm.err,
            "Permanently deletes 3 comments (1 open).\nThe Public URL stays reserved. Release it with: wendrift tunnel rm "
            "Demo.wendrift.app\n");
  // Compared as text, so the exact set of keys and their order count too.
  EXPECT_EQ(sent("tunnel.snapshot.remove"), R"({"url":"Demo.wendrift.app"})");
  // No comments entry exists for this URL, and JSON mode prints the daemon's answer alone, without
  // the hint about the reserved URL.
  auto rmJSON = cli({"snapshot", "remove", "old.wendrift.app", "--json"});
  EXPECT_EQ(rmJSON.out, "{\n  \"status\": \"removed\"\n}\n");
  EXPECT_EQ(rmJSON.err, "");
  EXPECT_EQ(cli({"snapshot", "rm"}).err, "Usage: wendrift snapshot rm <url>\n");

  // A URL without an entry, such as other.app, reads as "off" with zero counts instead of failing.
  // URLs are matched whatever their case, but actions are not: "ON" is refused.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"demo.wendrift.app"}, 0, "URL:           demo.wendrift.app\nComments:      open\nOpen threads:  1\nTotal:         3\nUnread:        2\n", ""},
      {{"https://Other.App/x", "--json"}, 0,
       "{\n  \"tunnel_url\": \"other.app\",\n  \"state\": \"off\",\n  \"open_count\": 0,\n  \"total_count\": 0,\n"
       "  \"unread_count\": 0\n}\n",
       ""},
      {{"HTTPS://Demo.wendrift.app", "on"}, 0, "Comments on — everyone who can open the Snapshot can comment.\n", ""},
      {{"demo.wendrift.app", "ON"}, 1, "", "Unknown comments action: ON (use on, pause, or off)\n"},
      {{}, 1, "", "Usage: wendrift snapshot comments <url> [on|pause|off]\n"},
  };
  expectCases({"snapshot", "comments"}, cases);
  clearCalls();
  cli({"snapshot", "comments", "HTTPS://Demo.wendrift.app/", "pause"});
  // The word typed is "pause" but the state sent is "paused", and here the URL is reduced to its
  // lower-case host, unlike in the remove request.
  EXPECT_EQ(sent("tunnel.snapshot.set-comments"), R"({"url":"demo.wendrift.app","state":"paused"})");

  // The fourth field travels as the error's data. The expected output has the daemon's message
  // first and then the advice on protecting the URL.
  answer("tunnel.snapshot.set-comments",
         {"", -32603, "Comments need a protected URL", R"({"error_code":"policy_required"})"});
  auto policy = cli({"snapshot", "comments", "demo.wendrift.app", "on"});
  EXPECT_EQ(policy.status, 1);
  EXPECT_EQ(policy.err,
            "error: Comments need a protected URL\nProtect the URL first (e.g. `wendrift access password "
            "demo.wendrift.app`), then turn comments on.\n");

  answer("tunnel.snapshot.list", {"[]"});
  auto empty = cli({"snapshot", "list"});
  EXPECT_EQ(empty.status, 0);
  // An empty list is no failure: the hint goes to standard error and the status stays 0.
  EXPECT_EQ(empty.err, "No snapshots. Publish one with: wendrift snapshot publish <path>\n");
}

}  // namespace
}  // namespace wendrift::e2e
