/*
 * Runs the comment tools by name against a scripted daemon caller and checks both what the agent
 * gets back and what the daemon was sent. Answers and failures are set per method before a tool
 * runs, and the recorded calls show whether bad input was stopped before any request. Most
 * expectations compare whole JSON texts, so key order and left-out fields are part of what is
 * checked. The status lookup is tested directly, without the tool fixture.
 */
#include "mcp/comment_tools.hpp"

#include <gtest/gtest.h>

#include "mcp/tool_fixture_test.hpp"

namespace wendrift::mcp {
namespace {

namespace bj = boost::json;
using testing::ToolTest;

class CommentToolsTest : public ToolTest {};

// Six comments come in and two threads go out. c2 answers c1, which is itself a reply, and c4
// names a parent that is not in the list, so neither appears. c1 loses its anchor and client_meta
// because it is a reply, r1 loses its null client_meta, and the unknown member extra is dropped.
TEST_F(CommentToolsTest, ListGroupsRepliesUnderTheirRootsInTheOrderReceived) {
  caller->answer("tunnel.comments.list", R"({"comments":[
    {"comment_id":"r1","num":1,"author":"ann","body":"<b>","page_path":"/","anchor":{"target":{"selector":"#x","nx":0.25,"ny":1}},"client_meta":null,"status":"open","created_at":"t1","mine":false,"extra":1},
    {"comment_id":"c1","parent_id":"r1","author":"me","body":"ok","anchor":{"a":1},"client_meta":{"vw":1},"status":"open","created_at":"t2","mine":true},
    {"comment_id":"r2","author":"bob","body":"b","anchor":null,"status":"resolved","resolved_by":"me","created_at":"t3","mine":false},
    {"comment_id":"c2","parent_id":"c1","author":"ann","body":"nested","status":"open","created_at":"t4","mine":false},
    {"comment_id":"c3","parent_id":"r2","version_seq":2,"author":"ann","display_name":"Ann","body":"again","status":"open","created_at":"t5","mine":false},
    {"comment_id":"c4","parent_id":"gone","author":"x","body":"orphan","status":"open","created_at":"t6","mine":false}]})");
  EXPECT_EQ(
      run("list_comments", R"({"url":" HTTPS://Review.Test/pricing ","status":"all","page":"/p","version":3})"),
      R"({"count":2,"status":"all","threads":[)"
      R"({"comment_id":"r1","num":1,"author":"ann","body":"\u003cb\u003e","page_path":"/","anchor":{"target":{"selector":"#x","nx":0.25,"ny":1}},"status":"open","created_at":"t1","mine":false,)"
      R"("replies":[{"comment_id":"c1","parent_id":"r1","author":"me","body":"ok","status":"open","created_at":"t2","mine":true}]},)"
      R"({"comment_id":"r2","author":"bob","body":"b","status":"resolved","resolved_by":"me","created_at":"t3","mine":false,)"
      R"("replies":[{"comment_id":"c3","parent_id":"r2","version_seq":2,"author":"ann","display_name":"Ann","body":"again","status":"open","created_at":"t5","mine":false}]}],)"
      R"("url":"review.test"})");
  // Both sides are parsed so that key order does not matter here. The URL sent has lost its
  // spaces, scheme, capitals and path.
  EXPECT_EQ(bj::parse(caller->paramsOf("tunnel.comments.list")),
            bj::parse(R"({"url":"review.test","page":"/p","version_seq":3})"))
      << "status all sends no status";
}

// An empty list still answers with count 0 and the status that was filled in.
TEST_F(CommentToolsTest, ListStatusDefaultsToOpenAndUnknownStatusesFailBeforeTheDaemon) {
  caller->answer("tunnel.comments.list", R"({"comments":[]})");
  EXPECT_EQ(run("list_comments", R"({"url":"a.test"})"), R"({"count":0,"status":"open","threads":[],"url":"a.test"})");
  EXPECT_EQ(caller->paramsOf("tunnel.comments.list"), R"({"url":"a.test","status":"open"})");
  // Forgets the successful call, so the emptiness check below speaks only of the refused status.
  caller->calls.clear();
  EXPECT_EQ(run("list_comments", R"({"url":"a.test","status":"Open"})"),
            "error: status must be open, resolved, or all");
  EXPECT_TRUE(caller->calls.empty());
  // An object where the list should be must give an error, not an empty result.
  caller->answer("tunnel.comments.list", R"({"comments":{}})");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // decoder's own wording open.
  EXPECT_EQ(run("list_comments", R"({"url":"a.test","status":"resolved"})").rfind(
                "error: could not parse tunnel.comments.list response: ", 0),
            0u);
}

// One answer serves three methods, since reply, resolve and reopen share the same decoding. The
// null anchor must vanish, while the spaces around the body must survive in both directions.
TEST_F(CommentToolsTest, ReplyResolveAndReopenSendNormalisedURLsAndAnswerTheComment) {
  const std::string comment = R"({"comment":{"comment_id":"c9","parent_id":"r1","author":"me","body":" hi ","anchor":null,"status":"open","created_at":"t","mine":true}})";
  const std::string want = R"({"comment":{"comment_id":"c9","parent_id":"r1","author":"me","body":" hi ","status":"open","created_at":"t","mine":true}})";
  caller->answer("tunnel.comments.reply", comment);
  caller->answer("tunnel.comments.resolve", comment);
  caller->answer("tunnel.comments.reopen", comment);
  EXPECT_EQ(run("reply_comment", R"({"url":"https://A.test/","comment_id":"r1","body":" hi "})"), want);
  EXPECT_EQ(caller->paramsOf("tunnel.comments.reply"), R"({"url":"a.test","parent_id":"r1","body":" hi "})");
  // The tools take the same comment_id argument, but reply sends it as parent_id and resolve as
  // comment_id.
  EXPECT_EQ(run("resolve_comment", R"({"url":"A.test","comment_id":"r1"})"), want);
  EXPECT_EQ(caller->paramsOf("tunnel.comments.resolve"), R"({"url":"a.test","comment_id":"r1"})");
  EXPECT_EQ(run("reopen_comment", R"({"url":"a.test","comment_id":"r1"})"), want);

  struct Case {
    std::string tool, args, want;
  };
  std::vector<Case> cases{
      {"reply_comment", R"({"url":"a.test","comment_id":"r1","body":"  \n "})", "error: body is required"},
      {"reply_comment", R"({"url":"a.test","body":"x"})", "error: url and comment_id are required"},
      {"resolve_comment", R"({"comment_id":"r1"})", "error: url and comment_id are required"},
      {"reopen_comment", "", "error: invalid arguments: unexpected end of JSON input"},
  };
  // The cases below must all fail on their arguments, so the record has to be empty before and
  // after them.
  caller->calls.clear();
  for (auto& c : cases) EXPECT_EQ(run(c.tool, c.args), c.want) << c.args;
  EXPECT_TRUE(caller->calls.empty());
  // A string in place of the comment object has to end as a wrapped parse error.
  caller->answer("tunnel.comments.resolve", R"({"comment":"no"})");
  EXPECT_EQ(run("resolve_comment", R"({"url":"a.test","comment_id":"r1"})").rfind(
                "error: could not parse the daemon's comment response: ", 0),
            0u);
}

// open is the daemon's word for on, so as an argument it is refused just like an empty state.
TEST_F(CommentToolsTest, SetCommentsMapsTheAgentsStatesAndFailuresBecomeAdvice) {
  caller->answer("tunnel.snapshot.set-comments", R"({"status":"ok"})");
  struct Case {
    std::string state, sent, want;
  };
  std::vector<Case> cases{
      {"on", "open",
       "Comments on for a.test. Everyone who can open the Snapshot can comment; read the threads with list_comments."},
      {"paused", "paused",
       "Comments paused on a.test. Existing threads stay readable and you can still reply; reviewers cannot start "
       "new ones."},
      {"off", "off", "Comments off on a.test."},
      {"open", "", "error: state must be on, paused, or off"},
      {"", "", "error: state must be on, paused, or off"},
  };
  for (auto& c : cases) {
    caller->calls.clear();
    EXPECT_EQ(run("set_comments", R"({"url":"HTTPS://A.TEST","state":")" + c.state + R"("})"), c.want);
    // An empty sent marks a refused state; for those only the error text is compared.
    if (!c.sent.empty())
      EXPECT_EQ(caller->paramsOf("tunnel.snapshot.set-comments"), R"({"url":"a.test","state":")" + c.sent + R"("})");
  }

  struct Failure {
    std::string code, want;
  };
  std::vector<Failure> failures{
      {"policy_required", "Comments need a protected URL. Protect it first with set_password, then retry."},
      {"policy_anyone", "Comments need a protected URL. Protect it first with set_password, then retry."},
      {"display_name_required",
       "Your account has no display name, so nothing can be posted under it. Set your name in the Wendrift dashboard "
       "(https://wendrift.dev/dashboard/account) or reply once on the Snapshot page (open it as owner from the app), "
       "then retry."},
      {"other", "RPC error -32603: refused"},
  };
  // The same failure is set on two methods because their tools share the advice. The code other
  // has none, so the RPC error's own text comes through.
  for (auto& f : failures) {
    auto e = client::rpcError(-32603, "refused", R"({"error_code":")" + f.code + R"("})");
    caller->fail("tunnel.snapshot.set-comments", e);
    caller->fail("tunnel.comments.reply", e);
    EXPECT_EQ(run("set_comments", R"({"url":"a.test","state":"on"})"), "error: " + f.want);
    EXPECT_EQ(run("reply_comment", R"({"url":"a.test","comment_id":"r","body":"b"})"), "error: " + f.want);
  }
}

// Walks through the outcomes a caller must tell apart: row found, URL not listed, answer
// malformed, call failed.
TEST(CommentsStatusFor, FindsTheRowByKeyAndTellsUnreadableFromMissing) {
  testing::FakeCaller caller;
  caller.answer("tunnel.comments.status",
                R"({"urls":[{"tunnel_url":"b.test","state":"off"},{"tunnel_url":"A.test","state":"open","open_count":3,"total_count":5,"unread_count":1,"latest_at":"t","latest_seq":2}]})");
  // Matches the second row, although the scheme, path and capitals differ from the listed A.test.
  auto s = commentsStatusFor(caller, "https://a.test/x");
  ASSERT_TRUE(s.readable && s.row);
  EXPECT_EQ(s.row->openCount, 3);
  EXPECT_EQ(s.row->unreadCount, 1);
  EXPECT_EQ(s.row->latestSeq, 2);
  s = commentsStatusFor(caller, "c.test");
  EXPECT_TRUE(s.readable && !s.row);
  // A count given as a string spoils the whole answer instead of reading as zero.
  caller.answer("tunnel.comments.status", R"({"urls":[{"open_count":"3"}]})");
  EXPECT_FALSE(commentsStatusFor(caller, "a.test").readable);
  caller.fail("tunnel.comments.status", Error("Connection closed"));
  EXPECT_FALSE(commentsStatusFor(caller, "a.test").readable);
}

}  // namespace
}  // namespace wendrift::mcp
