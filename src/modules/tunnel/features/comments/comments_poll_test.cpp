// The comments status poll against the fake backend: scripted status bodies
// and the notifications and usage events they cause.

#include <gtest/gtest.h>

#include "modules/tunnel/features/comments/comments_poll.hpp"
#include "modules/tunnel/features/common/feature_fixture.hpp"

namespace wendrift::tunnel::features {
namespace {

using ::wendrift::testing::eventually;

class CommentsPollTest : public FeatureFixture {
 protected:
  CommentsPollTest() { withSnapshot(true); }

  void withSnapshot(bool enabled) { putProject("p", {snapshotEndpoint("a.test", enabled)}); }
  void answer(std::string body) { fake.on("GET", "/api/v1/comments/status", fakes::Answer::json(200, body)); }
  std::size_t polls() { return fake.requests("GET", "/api/v1/comments/status").size(); }
  // The params of each comments.changed sent since the last call.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (auto& n : takeNotifications())
      if (n.method == "comments.changed") out.push_back(n.params);
    return out;
  }

  std::shared_ptr<CommentsPoll> poll = std::make_shared<CommentsPoll>(host);
};

std::string status(std::string rows) { return R"({"urls":[)" + rows + "]}"; }
std::string row(std::string url, int total) {
  return R"({"tunnel_url":")" + url + R"(","total_count":)" + std::to_string(total) + "}";
}

struct Step {
  std::string body;
  std::vector<std::string> notified;  // comments.changed params
  int firstCommentEvents = 0;
};


TEST_F(CommentsPollTest, StatusBodiesMapToNotificationsAndUsageEvents) {
  const std::string first = status(row("a.test", 2) + "," + row("b.test", 0));
  const std::string respaced = R"({"urls": [)" + row("a.test", 2) + "," + row("b.test", 0) + "]}";
  const std::string bRises = status(row("a.test", 2) + "," + row("B.test", 3));
  const std::string bFalls = status(row("a.test", 2) + "," + row("b.test", 0));
  const std::string bAgain = status(row("a.test", 2) + "," + row("b.test", 1));
  const std::string twoNew = status(row("a.test", 2) + "," + row("b.test", 1) + "," + row("c.test", 1) + "," +
                                    row("d.test", 4));
  const std::vector<Step> steps = {
      {first, {first}, 0},                   // the baseline: sent, but counts no first comment
      {first, {}, 0},                        // the same bytes: nothing
      {respaced, {first}, 0},                // other bytes, same content: sent (compact on the wire)
      {bRises, {bRises}, 1},                 // b's first comment of the run
      {bFalls, {bFalls}, 0},                 //
      {bAgain, {bAgain}, 0},                 // b rises again: already counted
      {"not json", {}, 0},                   // undecodable: nothing, previous body kept
      {bAgain, {}, 0},                       //
      {twoNew, {twoNew}, 2},                 // c and d (from absent) both count
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    answer(steps[i].body);
    run(poll->pollCommentsStatus(Context()));
    EXPECT_EQ(changes(), steps[i].notified);
    auto events = capturer->taken();
    EXPECT_EQ(events, std::vector<std::string>(steps[i].firstCommentEvents,
                                               "comments first comment received/event"));
  }
}

TEST_F(CommentsPollTest, PollsOnlyWhileThereIsSomethingToWatch) {
  withSnapshot(false);
  run(poll->pollCommentsStatus(Context()));
  EXPECT_EQ(polls(), 0u) << "no enabled Snapshot, nothing remembered";

  withSnapshot(true);
  answer(status(row("a.test", 1)));
  run(poll->pollCommentsStatus(Context()));
  EXPECT_EQ(polls(), 1u);

  // URLs listed last time keep the poll going without a Snapshot.
  withSnapshot(false);
  answer(status(""));
  run(poll->pollCommentsStatus(Context()));
  EXPECT_EQ(polls(), 2u);
  run(poll->pollCommentsStatus(Context()));
  EXPECT_EQ(polls(), 2u) << "the last answer listed nothing";

  withSnapshot(true);
  setAccountKey("");
  run(poll->pollCommentsStatus(Context()));
  EXPECT_EQ(polls(), 2u) << "no account key";
}

TEST_F(CommentsPollTest, AFailedRequestChangesNothing) {
  answer(status(row("a.test", 0)));
  run(poll->pollCommentsStatus(Context()));
  changes();
  fake.on("GET", "/api/v1/comments/status", fakes::Answer::json(500, R"({"message":"down"})"));
  run(poll->pollCommentsStatus(Context()));
  EXPECT_EQ(changes(), std::vector<std::string>{});
  answer(status(row("a.test", 1)));
  run(poll->pollCommentsStatus(Context()));
  EXPECT_EQ(changes().size(), 1u);
  EXPECT_EQ(capturer->taken().size(), 1u) << "the baseline survived the failure";
}

TEST_F(CommentsPollTest, ARefreshDuringAPollIsDropped) {
  fake.on("GET", "/api/v1/comments/status", fakes::Answer::hanging());
  auto [moduleCtx, stopModule] = Context::withCancel(Context());
  host->setModuleContext(moduleCtx);
  poll->refreshCommentsStatus();
  ASSERT_TRUE(eventually([&] { return polls() == 1; }));
  poll->refreshCommentsStatus();
  run(poll->pollCommentsStatus(Context()));
  stopModule();  // ends the hanging request
  answer(status(row("a.test", 1)));
  ASSERT_TRUE(eventually([&] {
    run(poll->pollCommentsStatus(Context()));
    return polls() == 2;
  }));
  EXPECT_EQ(changes().size(), 1u);
}

}  // namespace
}  // namespace wendrift::tunnel::features
