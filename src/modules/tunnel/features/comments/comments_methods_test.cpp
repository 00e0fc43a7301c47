// The comment methods against the fake backend: the requests they send, the
// answers they hand back, their refusals and the polls they start.

#include <gtest/gtest.h>

#include "modules/tunnel/features/comments/comments_methods.hpp"
#include "modules/tunnel/features/common/feature_fixture.hpp"

namespace wendrift::tunnel::features {
namespace {

using ::wendrift::testing::eventually;
using Handler = Task<RpcResult> (CommentsMethods::*)(Context, std::string);

// Drives the handlers through one host shared by the poll and the methods, so relayed calls and
// polls land in the same request log of the fake.
class CommentsMethodsTest : public FeatureFixture {
 protected:
  CommentsMethodsTest() { host->setModuleContext(Context()); }

  std::string call(Handler h, std::string params) { return callMethod(*methods, h, std::move(params)); }
  // Returns the error text of a call expected to fail; pass code to receive the error's code as
  // well.
  std::string refusal(Handler h, std::string params, std::string* code = nullptr) {
    return methodRefusal(*methods, h, std::move(params), code);
  }
  // "<method> <target> <body>" of the last request.
  std::string lastRequest() {
    auto all = fake.requests();
    if (all.empty()) return "";
    const auto& r = all.back();
    return r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body);
  }
  // Counts every status request so far, whether from a poll or from the status method itself, so
  // tests compare it with an earlier count.
  std::size_t statusPolls() { return fake.requests("GET", "/api/v1/comments/status").size(); }

  // Must stay declared before methods, whose initializer uses it; members are built in declaration
  // order.
  std::shared_ptr<CommentsPoll> poll = std::make_shared<CommentsPoll>(host);
  std::shared_ptr<CommentsMethods> methods = std::make_shared<CommentsMethods>(host, poll);
};

// One call with the request it must cause and the answer it must return.
struct Relay {
  const char* name;
  Handler handler;
  std::string params;
  std::string request;  // as the fake recorded it
  std::string result;
  // True for calls that must be followed by one status poll.
  bool startsPoll;
};

TEST_F(CommentsMethodsTest, RelaysRequestsAndPassesAnswersThrough) {
  // Parsing and printing again would likely turn 1.50 into another spelling, so an exact match
  // shows the text was passed on untouched.
  const std::string odd = R"({"z":1.50,"a":[],"n":null})";  // spelling and order survive
  fake.on("GET", "/api/v1/comments", fakes::Answer::json(200, odd));
  fake.on("POST", "/api/v1/comments", fakes::Answer::json(201, odd));
  fake.on("PATCH", "/api/v1/comment", fakes::Answer::json(200, odd));
  // An empty 200 body must still give the fixed ok answer. Rows whose paths are not set up here,
  // such as prefs and mark-read, expect answers the fixture already provides.
  fake.on("DELETE", "/api/v1/comment", fakes::Answer(200, ""));
  putProject("p", {snapshotEndpoint("a.test")});

  using M = CommentsMethods;
  // Expected queries and bodies list their keys alphabetically, whatever order the params had. The
  // two list rows differ in version_seq: 0 must be sent, a missing one must not. The null
  // comment_ids row must come out as "all":true.
  const std::vector<Relay> table = {
      {"status", &M::status, "", "GET /api/v1/comments/status", R"({"urls":[]})", false},
      {"list with version_seq 0", &M::list, R"({"url":"a.test","version_seq":0,"status":"open","author":"x y"})",
       "GET /api/v1/comments?author=x+y&status=open&tunnel_url=a.test&version_seq=0", odd, false},
      {"list without version_seq", &M::list, R"({"url":"a.test"})", "GET /api/v1/comments?tunnel_url=a.test", odd,
       false},
      {"reply without a display name", &M::reply, R"({"url":"a.test","parent_id":"c1","body":"thanks"})",
       R"(POST /api/v1/comments {"body":"thanks","parent_id":"c1","tunnel_url":"a.test"})", odd, true},
      {"resolve", &M::resolve, R"({"url":"a.test","comment_id":"c1"})",
       R"(PATCH /api/v1/comment {"comment_id":"c1","status":"resolved","tunnel_url":"a.test"})", odd, true},
      {"reopen", &M::reopen, R"({"url":"a.test","comment_id":"c1"})",
       R"(PATCH /api/v1/comment {"comment_id":"c1","status":"open","tunnel_url":"a.test"})", odd, true},
      {"delete answered 200", &M::remove, R"({"url":"a.test","comment_id":"c1"})",
       R"(DELETE /api/v1/comment {"comment_id":"c1","tunnel_url":"a.test"})", R"({"status":"ok"})", true},
      {"mark every thread read", &M::markRead, R"({"url":"a.test","comment_ids":null})",
       R"(POST /api/v1/comments/mark-read {"all":true,"tunnel_url":"a.test"})", R"({"marked":1})", false},
      {"mark some read", &M::markRead, R"({"url":"a.test","comment_ids":["c1","c2"]})",
       R"(POST /api/v1/comments/mark-read {"comment_ids":["c1","c2"],"tunnel_url":"a.test"})", R"({"marked":1})",
       false},
      {"get prefs", &M::getPrefs, "{}", "GET /api/v1/comments/prefs", R"({"digest_cadence":"daily"})", false},
      {"set prefs", &M::setPrefs, R"({"guest_emails":false,"mute":{"url":"a.test","muted":true}})",
       R"(POST /api/v1/comments/prefs {"guest_emails":false,"mute":{"muted":true,"tunnel_url":"a.test"}})",
       R"({"digest_cadence":"daily"})", false},
      {"snapshot comments", &M::setSnapshotComments, R"({"url":"a.test","state":"paused"})",
       R"(POST /api/v1/snapshot/comments {"state":"paused","tunnel_url":"a.test"})", R"({"state":"open"})", true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // Taken per row because the log is never reset between rows.
    auto pollsBefore = statusPolls();
    EXPECT_EQ(call(row.handler, row.params), row.result);
    auto sent = fake.requests();
    // The poll a change starts may land after the relayed request.
    std::string relayed;
    // Walks back from the newest request past any status poll. After resolve the log may end in
    // PATCH then GET status, and the walk stops at the PATCH. The status row is exempt, since that
    // GET is the very request it checks.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->target != "/api/v1/comments/status" || row.handler == &M::status) {
        relayed = it->method + " " + it->target + (it->body.empty() ? "" : " " + it->body);
        break;
      }
    EXPECT_EQ(relayed, row.request);
    // Over only once its flag is down: the next row's poll would be dropped.
    if (row.startsPoll) {
      // The poll runs apart from the answer, so its request has to be waited for. Exactly one more
      // is expected, not at least one.
      EXPECT_TRUE(eventually([&] { return statusPolls() == pollsBefore + 1 && !poll->polling(); }));
    }
  }
}

// Sets up no delete answer, so this rests on the fixture's default, unlike the 200 row in the
// table above.
TEST_F(CommentsMethodsTest, DeleteAnsweredNoContentIsOk) {
  EXPECT_EQ(call(&CommentsMethods::remove, R"({"url":"a.test","comment_id":"c1"})"), R"({"status":"ok"})");
}

TEST_F(CommentsMethodsTest, RefusalsComeBeforeAnyRequest) {
  using M = CommentsMethods;
  // Handler, params and expected message. The last two rows are wrong JSON types, which carry the
  // "Invalid params: " prefix; the others are the decoders' own sentences, which do not.
  const std::vector<std::tuple<Handler, std::string, std::string>> table = {
      {&M::list, "{}", "url is required"},
      {&M::reply, R"({"url":"a.test","body":"x"})", "url, parent_id and body are required"},
      {&M::resolve, R"({"url":"a.test"})", "url and comment_id are required"},
      {&M::remove, R"({"comment_id":"c1"})", "url and comment_id are required"},
      {&M::openReview, "{}", "url is required"},
      {&M::markRead, R"({"url":"a.test","comment_ids":[]})",
       "comment_ids must not be empty (omit it to mark every thread read)"},
      {&M::setPrefs, "{}", "Provide digest_cadence, guest_emails or mute to update"},
      {&M::setPrefs, R"({"digest_cadence":"weekly","mute":{"muted":true}})", "mute.url is required"},
      {&M::setSnapshotComments, R"({"url":"a.test","state":"on"})", "state must be one of: off, open, paused"},
      {&M::list, R"({"url":"a.test","version_seq":"7"})",
       "Invalid params: json: cannot unmarshal string into field version_seq of type int"},
      {&M::markRead, R"({"url":"a.test","comment_ids":"c1"})",
       "Invalid params: json: cannot unmarshal string into field comment_ids of type []string"},
  };
  for (const auto& [handler, params, message] : table) {
    SCOPED_TRACE(params);
    EXPECT_EQ(refusal(handler, params), message);
  }
  // Cleared only after the table, so those refusals are due to params and not to a missing key.
  // status reads no params, which makes the credential the first thing that can fail.
  setAccountKey("");
  EXPECT_EQ(refusal(&M::status, ""), "no account key is set");
  // Covers the whole test: neither the table rows nor the keyless call may have reached the
  // backend.
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(CommentsMethodsTest, BackendFailuresReachTheCaller) {
  // A coded refusal: "message" must become the error text and "error" its code, both unchanged by
  // commentsCall.
  fake.on("POST", "/api/v1/comments",
          fakes::Answer::json(422, R"({"error":"display_name_required","message":"Add your name first"})"));
  std::string code;
  EXPECT_EQ(refusal(&CommentsMethods::reply, R"({"url":"a.test","parent_id":"c1","body":"x"})", &code),
            "Add your name first");
  EXPECT_EQ(code, "display_name_required");

  // Without an "error" member the code must be empty. The variable still holds the previous code,
  // so this also shows that it gets overwritten.
  fake.on("POST", "/api/v1/snapshot/comments", fakes::Answer::json(400, R"({"message":"Plain refusal"})"));
  EXPECT_EQ(refusal(&CommentsMethods::setSnapshotComments, R"({"url":"a.test","state":"open"})", &code),
            "Plain refusal");
  EXPECT_EQ(code, "");

  // A dropped connection gives no answer at all, the one case where commentsCall replaces the
  // error with its fixed sentence.
  fake.on("GET", "/api/v1/comments/prefs", fakes::Answer::dropped());
  EXPECT_EQ(refusal(&CommentsMethods::getPrefs, "{}"), "Can't reach Wendrift. Check your internet connection.");
  // Both the reply and the snapshot change above threw before reaching their refreshCommentsStatus
  // call.
  EXPECT_EQ(statusPolls(), 0u) << "a failed change starts no poll";
}

TEST_F(CommentsMethodsTest, OpenReviewBuildsTheReviewLink) {
  fake.on("POST", "/api/v1/comments/owner-token",
          fakes::Answer::json(200, R"({"token":"o w&n=er","expires_in":600})"));
  EXPECT_EQ(call(&CommentsMethods::openReview, R"({"url":"a.test"})"),
            R"({"expires_in":600,"review_url":"https://a.test/?wd_user=o+w%26n%3Der","token":"o w\u0026n=er"})");
}

// Calls the method first and the poll second, with the same backend answer for both.
TEST_F(CommentsMethodsTest, StatusNeitherNotifiesNorMovesThePollsBaseline) {
  putProject("p", {snapshotEndpoint("a.test")});
  fake.on("GET", "/api/v1/comments/status", fakes::Answer::json(200, R"({"urls":[]})"));
  call(&CommentsMethods::status, "");
  EXPECT_TRUE(takeNotifications().empty());
  // Had the status call set the baseline, this identical answer would look unchanged and notify
  // nobody; one notification shows the poll still treats it as new.
  run(poll->pollCommentsStatus(Context()));
  EXPECT_EQ(takeNotifications().size(), 1u) << "the poll's first answer is still its first";
}

}  // namespace
}  // namespace wendrift::tunnel::features
