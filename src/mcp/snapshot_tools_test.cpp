/*
 * Runs the Snapshot tools by name through the tool table against a scripted daemon and compares
 * the exact text an agent would get. The fixture answers the list call with fixed rows, and
 * resultsOnPublish sends the result notifications from within the publish call, before that call
 * returns. Tests also count the remaining notification handlers, so a wait that fails to
 * unsubscribe shows up after success, failure and time-out alike.
 */
#include "mcp/snapshot_tools.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "mcp/tool_fixture_test.hpp"
#include "mcp/waits.hpp"

namespace wendrift::mcp {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::ToolTest;

// The first row has a source folder and can match a publish path; the second has none, so only a
// lookup by URL finds it.
constexpr const char* kRows =
    R"([{"url":"site-1.test","service":"p/s","mode":"manual","source":"/work/site","published_at":"t1","serving":"snapshot","stale":true,"building":false},)"
    R"({"url":"live.test","service":"p/l","serving":"live"}])";

class SnapshotToolsTest : public ToolTest {
 protected:
  // The waits are shared by the whole process, so they are saved here and put back in TearDown.
  // With 50 ms the time-out cases end quickly.
  void SetUp() override {
    saved_ = toolWaits();
    toolWaits().snapshotTimeout = 50ms;
    caller->answer("tunnel.snapshot.list", kRows);
    for (auto m : {"tunnel.snapshot.publish", "tunnel.snapshot.publish-folder"}) caller->answer(m, R"({"status":"started"})");
  }
  void TearDown() override { toolWaits() = saved_; }

  // The daemon answers a publish call after sending these results, some
  // for other setup ids; "{id}" stands for the call's own.
  void resultsOnPublish(std::vector<std::string> results) {
    // The results are captured by copy because the hook runs after this function has returned. The
    // prefix test covers both publish and publish-folder, and lets other calls such as the list
    // pass without notifications.
    caller->onCall = [this, results](const std::string& method, const std::string& params) {
      if (method.rfind("tunnel.snapshot.publish", 0) != 0) return;
      std::string id(bj::parse(params).at("setup_id").as_string());
      // Each result is copied before the id is filled in, so the template still holds "{id}" for
      // the next call.
      for (auto r : results) caller->notify("snapshot.folder.result", std::regex_replace(r, std::regex("\\{id\\}"), id));
    };
  }

  ToolWaits saved_;
};

TEST_F(SnapshotToolsTest, PublishWaitsForItsOwnResultAndNotesAnEarlierCopyOfTheFolder) {
  // A failure for another setup id and an unparsable payload come first; the wait has to pass over
  // both and take the third.
  resultsOnPublish({R"({"setup_id":"mcp-0000000000000000","ok":false,"error":"not mine"})", "garbage",
                    R"({"setup_id":"{id}","ok":true,"url":"site-2.test","file_count":12,"size_bytes":1536,"idx":0})"});
  // The 1536 bytes are 1.5 KB and appear as 2 KB.
  EXPECT_EQ(run("publish_snapshot", R"({"path":"/work/site","name":"Acme"})"),
            "Published to https://site-2.test (12 files, 2 KB).\n\nNote: /work/site is also published at site-1.test. "
            "This created a new URL (fine for a separate version, e.g. another branch). If you meant to update that "
            "one instead of making a new link, call update_snapshot with url \"site-1.test\".");
  auto sent = bj::parse(caller->paramsOf("tunnel.snapshot.publish-folder")).as_object();
  EXPECT_EQ(sent.at("folder"), "/work/site");
  EXPECT_EQ(sent.at("name"), "Acme");
  EXPECT_TRUE(std::regex_match(std::string(sent.at("setup_id").as_string()), std::regex("mcp-[0-9a-f]{16}")));
  EXPECT_EQ(caller->handlerCount(), 0u) << "the result handler is removed again";

  // One path differs by a trailing slash and one by letter case, so neither counts as the folder
  // already published.
  for (auto path : {"/work/site/", "/Work/site"}) {
    auto text = run("publish_snapshot", R"({"path":")" + std::string(path) + R"("})");
    EXPECT_EQ(text.find("Note:"), std::string::npos) << "the folder is compared exactly: " << path;
  }
  // Index 1 is the second publish-folder call, the first one made without a name.
  EXPECT_FALSE(bj::parse(caller->paramsOf("tunnel.snapshot.publish-folder", 1)).as_object().contains("name"));
}

TEST_F(SnapshotToolsTest, PublishOutcomesFailuresAndTimeOuts) {
  // With no error field the message is empty, leaving just the prefix that run adds.
  resultsOnPublish({R"({"setup_id":"{id}","ok":false})"});
  EXPECT_EQ(run("publish_snapshot", R"({"path":"/"})"), "error: ") << "an empty error text stays empty";
  resultsOnPublish({R"({"setup_id":"{id}","ok":false,"error":"Build failed: exit 1"})"});
  EXPECT_EQ(run("add_snapshot", R"({"url":"new.test","path":"/x"})"), "error: Build failed: exit 1");
  EXPECT_EQ(caller->handlerCount(), 0u);

  // With no results scripted, each following publication runs into the 50 ms limit.
  resultsOnPublish({});
  EXPECT_EQ(run("publish_snapshot", R"({"path":"/out"})"),
            "Still publishing /out. When it finishes, call list_public_urls and take the row whose snapshot.source is "
            "/out.");
  // The lookup matches despite the scheme and capitals, yet the advice repeats the URL as the
  // agent typed it.
  EXPECT_EQ(run("update_snapshot", R"({"url":"https://SITE-1.test"})"),
            R"(Still publishing. Poll get_snapshot_status with url "https://SITE-1.test".)");
  // Index 1 is this update, since the earlier add_snapshot made the first publish call;
  // publish-folder calls are recorded under their own name.
  EXPECT_EQ(bj::parse(caller->paramsOf("tunnel.snapshot.publish", 1)).as_object().contains("folder"), false);
  EXPECT_EQ(caller->handlerCount(), 0u);

  // Here the call itself fails, so the exception leaves before any waiting begins.
  caller->fail("tunnel.snapshot.publish", client::rpcError(-32603, "A publication is already running"));
  EXPECT_EQ(run("update_snapshot", R"({"url":"site-1.test","path":"/new"})"),
            "error: RPC error -32603: A publication is already running");
  EXPECT_EQ(caller->handlerCount(), 0u) << "a refused call removes its handler too";
}

TEST_F(SnapshotToolsTest, ArgumentsAndExistingSnapshotsAreCheckedInTheirOrder) {
  struct Case {
    std::string tool, args, want;
  };
  // The pair gone.test and "rel" appears for both add and update and fails differently: add checks
  // the path before the lookup, update after it.
  std::vector<Case> cases{
      {"publish_snapshot", R"({})", "error: path is required"},
      {"publish_snapshot", R"({"path":"site"})", "error: path must be absolute"},
      {"add_snapshot", R"({"url":"a.test"})", "error: url and path are required"},
      {"add_snapshot", R"({"url":"gone.test","path":"rel"})", "error: path must be absolute"},
      {"add_snapshot", R"({"url":"HTTPS://Site-1.test","path":"/x"})",
       "error: site-1.test already has a Snapshot. Use update_snapshot to refresh it."},
      {"update_snapshot", R"({"url":"site-1.test","name":"x"})",
       "error: update_snapshot does not accept name — a minted URL can't be renamed. Omit name."},
      {"update_snapshot", R"({"url":"gone.test","path":"rel"})",
       "error: gone.test has no Snapshot yet. Use add_snapshot to add one."},
      {"update_snapshot", R"({"url":"site-1.test","path":"rel"})", "error: path must be absolute"},
      {"remove_snapshot", R"({})", "error: url is required"},
      {"get_snapshot_status", "", "error: invalid arguments: unexpected end of JSON input"},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.tool, c.args), c.want) << c.tool << " " << c.args;
  // None of the refused cases may have reached the daemon's publish call.
  auto m = caller->methods();
  EXPECT_EQ(std::count(m.begin(), m.end(), "tunnel.snapshot.publish"), 0);
}

TEST_F(SnapshotToolsTest, RemoveAndStatusWithTheCommentState) {
  caller->answer("tunnel.snapshot.remove", R"({"status":"ok"})");
  EXPECT_EQ(run("remove_snapshot", R"({"url":"Site-1.test"})"),
            "Removed the Snapshot from Site-1.test. The Public URL stays reserved — it serves your live tunnel while "
            "that's up, and the offline page when it's down. To release the address entirely, use remove_public_url.");
  // The URL goes to the daemon as typed, capitals included.
  EXPECT_EQ(caller->paramsOf("tunnel.snapshot.remove"), R"({"url":"Site-1.test"})");

  // The row's fields in sorted order, without braces, so the cases can insert comments before
  // "mode" and append version after "url".
  const std::string row =
      R"("building":false,"mode":"manual","published_at":"t1","service":"p/s","serving":"snapshot","source":"/work/site","stale":true,"url":"site-1.test")";
  struct Case {
    std::string status, want;
  };
  // The cases in turn: open becomes on, with version 2; paused keeps its name, shows an unread
  // count of 0 and has no version for sequence 0; no matching row gives off; an empty status
  // stands for a failing call and leaves comments out.
  std::vector<Case> cases{
      {R"({"urls":[{"tunnel_url":"site-1.test","state":"open","open_count":3,"total_count":5,"latest_seq":2}]})",
       "{" + row.substr(0, row.find(R"("mode")")) +
           R"("comments":{"open_count":3,"state":"on","total_count":5},)" + row.substr(row.find(R"("mode")")) +
           R"(,"version":2})"},
      {R"({"urls":[{"tunnel_url":"SITE-1.test","state":"paused","unread_count":0,"latest_at":"t9","latest_seq":0}]})",
       "{" + row.substr(0, row.find(R"("mode")")) +
           R"("comments":{"latest_at":"t9","open_count":0,"state":"paused","total_count":0,"unread_count":0},)" +
           row.substr(row.find(R"("mode")")) + "}"},
      {R"({"urls":[]})", "{" + row.substr(0, row.find(R"("mode")")) + R"("comments":{"state":"off"},)" +
                             row.substr(row.find(R"("mode")")) + "}"},
      {"", "{" + row + "}"},
  };
  for (auto& c : cases) {
    if (c.status.empty())
      caller->fail("tunnel.comments.status", client::rpcError(-32603, "backend down"));
    else
      caller->answer("tunnel.comments.status", c.status);
    EXPECT_EQ(run("get_snapshot_status", R"({"url":"https://site-1.test"})"), c.want) << c.status;
  }
  // The first 20 characters end inside the "mode" key. The status call still fails from the last
  // case, so no comments key comes before it.
  EXPECT_EQ(run("get_snapshot_status", R"({"url":"Live.test"})").substr(0, 20), R"({"building":false,"m)");
  EXPECT_EQ(run("get_snapshot_status", R"({"url":"None.test"})"), "No Snapshot on None.test.");
}

}  // namespace
}  // namespace wendrift::mcp
