// The synchronisation against the fake backend: configuration transitions
// and the policy requests they cause, the sub-states a push leaves, and the
// backstop.

#include <gtest/gtest.h>

#include "modules/tunnel/features/common/feature_fixture.hpp"
#include "modules/tunnel/features/policies/policy_sync.hpp"

namespace wendrift::tunnel::features {
namespace {

namespace bj = boost::json;
using configstore::Endpoint;

// The two inputs of each test are the project file, written with putProject, and the answers
// scripted on the fake; its outputs are the fake's request log and the store. A pass runs only
// when a test calls it, so the number of passes is part of what a test checks.
class PolicySyncTest : public FeatureFixture {
 protected:
  // "PUT <url> <name|inline>" or "DELETE <url>" per policy request since mark.
  std::vector<std::string> policyRequests(std::size_t mark = 0) {
    std::vector<std::string> out;
    auto all = fake.requests();
    // Starts at a position taken earlier with mark(), so requests from a test's setup stay out of
    // the result. The order of the log is kept, and the comparisons with vectors rely on it.
    for (std::size_t i = mark; i < all.size(); ++i) {
      const auto& r = all[i];
      // The comparison is exact, so status checks, whose path merely begins with this one, are not
      // counted as policy requests.
      if (r.path != "/api/v1/tunnel-policy") continue;
      auto body = bj::parse(r.body).as_object();
      // at() throws when tunnel_url is missing, which fails the test instead of yielding a line
      // without a URL.
      std::string line = r.method + " " + std::string(body.at("tunnel_url").as_string());
      if (auto* name = body.if_contains("policy_name")) line += " " + std::string(name->as_string());
      // Only the presence of an inline body is noted, not its content: two different passwords
      // give the same line, and the number of lines has to tell that both were pushed.
      if (body.contains("inline_body")) line += " inline";
      out.push_back(line);
    }
    return out;
  }
  // Counts requests of every path, not just policy ones. That makes it a valid index into the
  // whole log for policyRequests, and lets two equal marks prove that nothing at all was sent.
  std::size_t mark() { return fake.requests().size(); }

  // What a push left behind as runtime state, as opposed to configured(), which reads the policy
  // wanted in the project file. The backstop tests need both, since clearing a policy must remove
  // it from each.
  std::optional<models::PolicyState> subState(const std::string& project, int idx = 0) {
    return store->getEndpointState(project, "web", idx).policy;
  }
  std::optional<configstore::PolicyRef> configured(const std::string& project, int idx = 0) {
    return store->getService(project, "web")->endpoints.at(idx).policy;
  }

  // The record of what was pushed belongs to this object, so a second PolicySync on the same host
  // behaves like a restarted daemon.
  std::shared_ptr<PolicySync> sync = std::make_shared<PolicySync>(host);
};

// One row of the table: a configuration that has already been synchronised, the one that replaces
// it, and the exact requests, in order, that the change may cause.
struct Transition {
  const char* name;
  std::vector<Endpoint> before;
  std::vector<Endpoint> after;
  std::vector<std::string> requests;  // caused by "after", over two passes
};

// Works on its own copy, so the endpoint passed in keeps its enabled flag.
Endpoint disabled(Endpoint e) {
  e.enabled = false;
  return e;
}

TEST_F(PolicySyncTest, ConfigurationTransitionsMapToPolicyRequests) {
  // Leaving out the second argument gives an endpoint without a policy.
  auto ep = [](std::string url, std::optional<configstore::PolicyRef> p = {}) {
    return wendriftEndpoint(std::move(url), std::move(p));
  };
  const std::vector<Transition> table = {
      {"new policy is pushed once", {ep("a.test")}, {ep("a.test", teamPolicy("team"))}, {"PUT a.test team"}},
      {"unchanged policy pushes nothing", {ep("a.test", teamPolicy("team"))}, {ep("a.test", teamPolicy("team"))}, {}},
      {"new inline password pushes again", {ep("a.test", passwordPolicy("one"))},
       {ep("a.test", passwordPolicy("two"))}, {"PUT a.test inline"}},
      {"inline to team pushes", {ep("a.test", passwordPolicy("one"))}, {ep("a.test", teamPolicy("team"))},
       {"PUT a.test team"}},
      {"removed policy is detached", {ep("a.test", teamPolicy("team"))}, {ep("a.test")}, {"DELETE a.test"}},
      {"removed URL is detached as pushed", {ep("Mixed.Test", teamPolicy("team"))}, {ep("")},
       {"DELETE Mixed.Test"}},
      {"removed endpoint is detached", {ep("a.test", teamPolicy("team"))}, {}, {"DELETE a.test"}},
      {"disabled endpoint keeps its policy", {ep("a.test", teamPolicy("team"))},
       {disabled(ep("a.test", teamPolicy("team")))}, {}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // The rows share one store and one fake. Without a new PolicySync, URLs pushed by earlier rows
    // would still be on record and could add or suppress requests in this one.
    sync = std::make_shared<PolicySync>(host);  // a fresh daemon run
    putProject("p", row.before);
    run(sync->syncPolicies(Context()));
    // Taken after the first pass, so the requests that establish "before" do not count towards the
    // row.
    auto since = mark();
    putProject("p", row.after);
    run(sync->syncPolicies(Context()));
    // The second pass proves that a change is acted on once: the first row expects a single PUT,
    // and a push that was not recorded would show up here as a second one.
    run(sync->syncPolicies(Context()));
    EXPECT_EQ(policyRequests(since), row.requests);
  }
}

// The two URLs differ only in case and count as one. Of the two policies only the one from project
// q is sent, under q's spelling, and the second pass must not bring up the other.
TEST_F(PolicySyncTest, EndpointsSharingAURLPushOnePolicy) {
  putProject("p", {wendriftEndpoint("a.test", teamPolicy("first"))});
  putProject("q", {wendriftEndpoint("A.test", teamPolicy("second"))});
  run(sync->syncPolicies(Context()));
  run(sync->syncPolicies(Context()));
  EXPECT_EQ(policyRequests(), std::vector<std::string>{"PUT A.test second"});
}

TEST_F(PolicySyncTest, ADaemonRestartPushesEveryPolicyOnce) {
  putProject("p", {wendriftEndpoint("a.test", teamPolicy("team")), wendriftEndpoint("b.test", passwordPolicy("pw"))});
  run(sync->syncPolicies(Context()));
  run(sync->syncPolicies(Context()));
  auto since = mark();
  // Store and backend stay as they are; only the in-memory record is new. The new run therefore
  // pushes both policies again in its first pass and nothing in its second, giving two requests in
  // all.
  auto restarted = std::make_shared<PolicySync>(host);
  run(restarted->syncPolicies(Context()));
  run(restarted->syncPolicies(Context()));
  EXPECT_EQ(policyRequests(since), (std::vector<std::string>{"PUT a.test team", "PUT b.test inline"}));
}

// The steps build on each other: one endpoint goes through a series of scripted answers, and each
// check also shows that the sub-state of the step before was replaced.
TEST_F(PolicySyncTest, PushLeavesTheSubStateItsAnswerCalls) {
  putProject("p", {wendriftEndpoint("a.test", teamPolicy("team"))});

  fake.on("PUT", "/api/v1/tunnel-policy",
          fakes::Answer::json(200, R"({"version":"4","who":"link","link_token":"tok"})"));
  run(sync->syncPolicies(Context()));
  EXPECT_EQ(subState("p"), linkPolicyState("link", "4", "tok"));

  // A failed push leaves the error and records nothing, so the next pass tries again.
  putProject("p", {wendriftEndpoint("a.test", teamPolicy("other"))});
  // The policy was changed to "other" just before, because an unchanged one that is already
  // recorded as pushed would cause no request to answer.
  fake.on("PUT", "/api/v1/tunnel-policy", fakes::Answer::json(422, R"({"message":"no such policy"})"));
  run(sync->syncPolicies(Context()));
  EXPECT_EQ(subState("p"), policyErrorState("no such policy"));

  // 404: no error shown, and retried at every pass.
  fake.on("PUT", "/api/v1/tunnel-policy", fakes::Answer::json(404, R"({"message":"not found"})"));
  // Two passes after this mark give two PUTs, which shows that a 404 is not recorded as a push
  // either, although the sub-state stays empty.
  auto since = mark();
  run(sync->syncPolicies(Context()));
  run(sync->syncPolicies(Context()));
  EXPECT_EQ(subState("p"), std::nullopt);
  EXPECT_EQ(policyRequests(since), (std::vector<std::string>{"PUT a.test other", "PUT a.test other"}));

  // A dropped connection has no message from the backend to show, so a fixed text is expected.
  fake.on("PUT", "/api/v1/tunnel-policy", fakes::Answer::dropped());
  run(sync->syncPolicies(Context()));
  EXPECT_EQ(subState("p"),
            policyErrorState("Can't reach Wendrift. Check your internet connection."));

  // With "anyone" there is nothing to show, so success leaves no sub-state and also clears the
  // connection error of the previous step.
  fake.on("PUT", "/api/v1/tunnel-policy", fakes::Answer::json(200, R"({"version":"5","who":"anyone"})"));
  run(sync->syncPolicies(Context()));
  EXPECT_EQ(subState("p"), std::nullopt);
}

TEST_F(PolicySyncTest, WithoutAnAccountKeyNothingReachesTheBackend) {
  // A policy has to be configured here; without one both calls could stay silent for lack of work
  // and the test would prove nothing about the key.
  putProject("p", {wendriftEndpoint("a.test", teamPolicy("team"))});
  setAccountKey("");
  auto since = mark();
  run(sync->syncPolicies(Context()));
  run(sync->reconcilePolicyAttachments(Context()));
  EXPECT_EQ(mark(), since);
}

TEST_F(PolicySyncTest, ABusyURLIsSkippedAndPushedAtTheNextPass) {
  putProject("p", {wendriftEndpoint("a.test", teamPolicy("team"))});
  {
    // The guard is held until the end of this block. It is taken in upper case to show that the
    // lock ignores case, as the refused second attempt confirms.
    auto guard = sync->tryGuard("A.TEST");
    ASSERT_TRUE(guard);
    EXPECT_FALSE(sync->tryGuard("a.test"));
    // A pass treats a held URL as something to come back to and sends nothing, while the direct
    // push below has a caller to tell and fails with a message.
    run(sync->syncPolicies(Context()));
    EXPECT_EQ(policyRequests(), std::vector<std::string>{});
    LocalPolicy target{"p", "web", 0, "a.test", teamPolicy("team")};
    EXPECT_EQ(failure(sync->pushPolicy(Context(), key, target)),
              "A policy update is already in progress for this endpoint. Try again.");
  }
  // The skipped URL was not recorded as pushed, so the first pass after the guard is gone sends
  // it.
  run(sync->syncPolicies(Context()));
  EXPECT_EQ(policyRequests(), std::vector<std::string>{"PUT a.test team"});
}

// Adds a scripted answer to the status check. reconcilePolicyAttachments compares that answer with
// what this run pushed, so most cases run a successful pass first.
class PolicyBackstopTest : public PolicySyncTest {
 protected:
  // Takes the elements of the JSON array as text; an empty string means the backend has no policy
  // attached to anything.
  void attachedOnBackend(std::string urls) {
    fake.on("GET", "/api/v1/tunnel-policy/status", fakes::Answer::json(200, R"({"attachments":[)" + urls + "]}"));
  }
  std::size_t statusChecks() { return fake.requests("GET", "/api/v1/tunnel-policy/status").size(); }
};

TEST_F(PolicyBackstopTest, APushedPolicyTheBackendDroppedIsClearedLocally) {
  putProject("p", {wendriftEndpoint("a.test", teamPolicy("team")), wendriftEndpoint("b.test", teamPolicy("team"))});
  fake.on("PUT", "/api/v1/tunnel-policy",
          fakes::Answer::json(200, R"({"version":"1","who":"link","link_token":"t"})"));
  run(sync->syncPolicies(Context()));
  // Asserted first because the later check for an empty sub-state would also pass if the push had
  // never left one.
  ASSERT_TRUE(subState("p", 0));
  // Only the second endpoint is reported, in another case. It must still match b.test, or its
  // policy would be cleared as well.
  attachedOnBackend(R"({"tunnel_url":"B.TEST","inline":false})");

  run(sync->reconcilePolicyAttachments(Context()));
  EXPECT_EQ(configured("p", 0), std::nullopt);
  EXPECT_EQ(subState("p", 0), std::nullopt);
  EXPECT_TRUE(configured("p", 1));
  // Neither desired nor recorded any more: the next pass has nothing to do for it.
  auto since = mark();
  run(sync->syncPolicies(Context()));
  EXPECT_EQ(policyRequests(since), std::vector<std::string>{});
}

TEST_F(PolicyBackstopTest, LeavesAloneWhatThisRunDidNotPush) {
  attachedOnBackend("");
  run(sync->reconcilePolicyAttachments(Context()));
  // An empty answer is scripted, but with nothing configured the status is not even asked for.
  EXPECT_EQ(statusChecks(), 0u) << "no configured policy, no request";

  // Never pushed successfully in this run.
  putProject("p", {wendriftEndpoint("a.test", teamPolicy("team"))});
  // The push fails, so this run has no record of it. The status is then checked once, as a policy
  // is configured, yet its absence on the backend is no reason to remove it.
  fake.on("PUT", "/api/v1/tunnel-policy", fakes::Answer::json(500, R"({"message":"down"})"));
  run(sync->syncPolicies(Context()));
  run(sync->reconcilePolicyAttachments(Context()));
  EXPECT_EQ(statusChecks(), 1u);
  EXPECT_TRUE(configured("p"));
}

TEST_F(PolicyBackstopTest, KeepsAPolicyChangedSinceItsPush) {
  putProject("p", {wendriftEndpoint("a.test", teamPolicy("team"))});
  run(sync->syncPolicies(Context()));
  attachedOnBackend("");
  // A new policy written after the push that no pass has pushed yet.
  putProject("p", {wendriftEndpoint("a.test", passwordPolicy("fresh"))});
  // The recorded push is "team" while the file now holds "fresh". The backend's missing attachment
  // says something about the old policy only, so the new one has to survive.
  run(sync->reconcilePolicyAttachments(Context()));
  EXPECT_EQ(configured("p"), passwordPolicy("fresh"));
}

TEST_F(PolicyBackstopTest, SkipsAURLWhosePolicyIsBeingSet) {
  putProject("p", {wendriftEndpoint("a.test", teamPolicy("team"))});
  run(sync->syncPolicies(Context()));
  attachedOnBackend("");
  {
    auto guard = sync->tryGuard("a.test");
    // While the guard is held, a missing attachment may just mean that the push is still under
    // way, so the policy is kept. The same call after the block clears it.
    run(sync->reconcilePolicyAttachments(Context()));
  }
  EXPECT_TRUE(configured("p"));
  run(sync->reconcilePolicyAttachments(Context()));
  EXPECT_EQ(configured("p"), std::nullopt);
}

TEST_F(PolicyBackstopTest, AFailedStatusCheckChangesNothing) {
  putProject("p", {wendriftEndpoint("a.test", teamPolicy("team"))});
  run(sync->syncPolicies(Context()));
  // An error answer must not be read as an empty list of attachments, which would clear the pushed
  // policy.
  fake.on("GET", "/api/v1/tunnel-policy/status", fakes::Answer::json(500, "{}"));
  run(sync->reconcilePolicyAttachments(Context()));
  EXPECT_TRUE(configured("p"));
}

}  // namespace
}  // namespace wendrift::tunnel::features
