// The tunnel.policy.* methods against the fake backend.

#include <gtest/gtest.h>

#include "modules/tunnel/features/common/feature_fixture.hpp"
#include "modules/tunnel/features/policies/policy_methods.hpp"

namespace wendrift::tunnel::features {
namespace {

using Handler = Task<RpcResult> (PolicyMethods::*)(Context, std::string);

// Every test starts from one project "p" whose service "web" has endpoints in a fixed order, and
// the tests address them by index: 0 is the HTTP endpoint a.test, 1 is TCP, 2 is a local URL, 3
// has no URL yet. Inserting or reordering endpoints shifts the idx values that the refusal and
// clear tests send.
class PolicyMethodsTest : public FeatureFixture {
 protected:
  PolicyMethodsTest() {
    auto tcp = wendriftEndpoint("tcp.test");
    tcp.protocol = "tcp";
    configstore::Endpoint local;
    local.url = "app.localhost";
    putProject("p", {wendriftEndpoint("a.test"), tcp, local, wendriftEndpoint("")});
  }

  // A failed call yields an empty string rather than throwing, so an unexpected refusal shows up
  // as a mismatch against the expected JSON.
  std::string call(Handler h, std::string params) {
    auto result = run(((*methods).*h)(Context(), std::move(params)));
    return result ? json::write(*result) : "";
  }
  std::string refusal(Handler h, std::string params) { return failure(((*methods).*h)(Context(), std::move(params))); }
  // Joins each notification's method and params with a space. Taking them drains the list, so a
  // check sees only what arrived since the previous one.
  std::vector<std::string> notified() {
    std::vector<std::string> out;
    for (auto& n : takeNotifications()) out.push_back(n.method + " " + n.params);
    return out;
  }
  // Reads the stored configuration, whereas subState reads the endpoint's runtime state. A failed
  // push changes both, in different ways.
  std::optional<configstore::PolicyRef> configured(int idx = 0) {
    return store->getService("p", "web")->endpoints.at(idx).policy;
  }
  std::optional<models::PolicyState> subState(int idx = 0) { return store->getEndpointState("p", "web", idx).policy; }

  // Declared before methods because members initialise in declaration order and methods is built
  // from it. Tests also use it directly, to hold a URL's guard or to run a pass against the same
  // push records.
  std::shared_ptr<PolicySync> sync = std::make_shared<PolicySync>(host);
  std::shared_ptr<PolicyMethods> methods = std::make_shared<PolicyMethods>(host, sync);
};

TEST_F(PolicyMethodsTest, TeamPolicyMethodsRelayAndNotify) {
  using M = PolicyMethods;
  EXPECT_EQ(call(&M::list, ""), R"({"policies":[]})");
  EXPECT_EQ(call(&M::create, R"({"name":"team","body":{"access":{"who":"anyone"}}})"),
            R"({"policy_id":"pol-1","name":"team","version":"1","who":"anyone"})");
  // The params gave name first, yet the body sent has its keys in alphabetical order, so the
  // expected text is compared in that order.
  EXPECT_EQ(fake.requests("POST", "/api/v1/policy").back().body,
            R"({"body":{"access":{"who":"anyone"}},"name":"team"})");
  EXPECT_EQ(call(&M::update, R"({"policy_id":"pol-1","name":"renamed"})"), R"({"version":"2","who":"anyone"})");
  EXPECT_EQ(call(&M::remove, R"({"policy_id":"pol-1"})"), R"({"status":"ok"})");
  EXPECT_EQ(call(&M::rotateLink, R"({"policy_id":"pol-1"})"), R"({"link_token":"lt-2","version":"2"})");
  // Four calls changed a team policy (create, update, remove, rotate by id) and each notified
  // once. The list call added nothing.
  EXPECT_EQ(notified(), std::vector<std::string>(4, "policies.changed {}"));

  // By URL: the share link is built from the URL as given, and the endpoint's sub-state follows.
  putProject("p", {wendriftEndpoint("a.test", teamPolicy("team"))});
  // The token holds the three characters that must be escaped in a query: + becomes %2B, / becomes
  // %2F and = becomes %3D.
  fake.on("POST", "/api/v1/policy/rotate-link", fakes::Answer::json(200, R"({"link_token":"k+/=","version":"3"})"));
  EXPECT_EQ(call(&M::rotateLink, R"({"tunnel_url":"A.test"})"),
            R"({"link_token":"k+/=","share_url":"https://A.test/?wd_key=k%2B%2F%3D","version":"3"})");
  EXPECT_EQ(notified(), std::vector<std::string>{});
  // The reply carried no who, yet the sub-state says "link". Version and token are the ones from
  // the reply.
  EXPECT_EQ(subState(), linkPolicyState("link", "3", "k+/="));
}

TEST_F(PolicyMethodsTest, RefusalsInTheirOrder) {
  using M = PolicyMethods;
  // Each row holds the handler, its params and the exact message expected. A row is valid up to
  // the check it targets, so it also pins the order of checks: the idx 2 row names an existing
  // endpoint and a good policy and fails only on the endpoint's type.
  const std::vector<std::tuple<Handler, std::string, std::string>> table = {
      {&M::create, R"({"name":"team"})", "name and body are required"},
      {&M::create, R"({"name":"team","body":null})", "name and body are required"},
      {&M::update, R"({"name":"x"})", "policy_id is required"},
      {&M::update, R"({"policy_id":"pol-1"})", "Provide name or body to update"},
      {&M::remove, "{}", "policy_id is required"},
      {&M::rotateLink, "{}", "Provide exactly one of policy_id or tunnel_url"},
      {&M::rotateLink, R"({"policy_id":"p","tunnel_url":"a.test"})", "Provide exactly one of policy_id or tunnel_url"},
      {&M::set, R"({"url":"a.test"})", "policy is required (use tunnel.policy.clear to remove one)"},
      {&M::set, R"({"url":"a.test","policy":{}})", "Invalid params: Policy must be exactly one of ref or inline"},
      {&M::set, R"({"url":"nowhere.test","policy":{"ref":"team"}})",
       R"(No Public URL "nowhere.test" found. Create it first, then protect it.)"},
      {&M::set, R"({"url":"tcp.test","policy":{"ref":"team"}})", "Access requires an HTTP endpoint"},
      {&M::set, R"({"project_id":"p","service_id":"web","idx":2,"policy":{"ref":"team"}})",
       "Access requires a Wendrift tunnel endpoint"},
      {&M::set, R"({"project_id":"p","service_id":"web","idx":3,"policy":{"ref":"team"}})",
       "Endpoint has no Public URL yet. Connect it once before protecting it."},
      {&M::set, R"({"project_id":"p","service_id":"web","idx":9,"policy":{"ref":"team"}})",
       "Endpoint index out of range"},
      {&M::set, R"({"project_id":"q","service_id":"web","policy":{"ref":"team"}})", "Project not found"},
      {&M::clear, R"({"url":"nowhere.test"})", R"(No Public URL "nowhere.test" found.)"},
      {&M::clear, R"({"project_id":"p","service_id":"api"})", "Service not found"},
  };
  for (const auto& [handler, params, message] : table) {
    SCOPED_TRACE(params);
    EXPECT_EQ(refusal(handler, params), message);
  }
  // Checked once after the whole table: no refusal may reach the backend or leave a policy on
  // endpoint 0, which several rows name as a.test.
  EXPECT_EQ(fake.requests().size(), 0u);
  EXPECT_EQ(configured(), std::nullopt);
}

TEST_F(PolicyMethodsTest, SetStoresPushesAndAnswers) {
  using M = PolicyMethods;
  // The answer's who comes from the backend's reply, not from the inline body, which says
  // "password". The URL is matched in any case, and the request below carries the stored spelling
  // a.test.
  EXPECT_EQ(call(&M::set, R"({"url":"A.TEST","policy":{"inline":{"access":{"who":"password","password":"pw"}}}})"),
            R"({"status":"ok","version":"1","who":"anyone"})");
  EXPECT_EQ(configured(), passwordPolicy("pw"));
  EXPECT_EQ(fake.requests("PUT", "/api/v1/tunnel-policy").back().body,
            R"({"inline_body":{"access":{"who":"password","password":"pw"}},"tunnel_url":"a.test"})");
  // The reply had no link token, so the syncing state set before the push is cleared instead of
  // being replaced by a link state.
  EXPECT_EQ(subState(), std::nullopt);
  // Pushed: the synchronisation that the store's change starts has nothing to do.
  auto puts = fake.requests("PUT", "/api/v1/tunnel-policy").size();
  // The recorded stamp equals that of the configured policy, so the pass returns before sending
  // and the PUT count stays the same.
  run(sync->syncPolicies(Context()));
  EXPECT_EQ(fake.requests("PUT", "/api/v1/tunnel-policy").size(), puts);

  fake.on("PUT", "/api/v1/tunnel-policy",
          fakes::Answer::json(200, R"({"version":"2","who":"link","link_token":"a b"})"));
  // Addressed by project and service without an idx, which reaches endpoint 0. The space in the
  // token is written as + in the share link.
  EXPECT_EQ(call(&M::set, R"({"project_id":"p","service_id":"web","policy":{"ref":"team"}})"),
            R"({"link_token":"a b","share_url":"https://a.test/?wd_key=a+b","status":"ok","version":"2","who":"link"})");

  // The dropped connection makes the push fail after the policy was stored. The caller gets the
  // error, the configuration keeps "other", and the sub-state shows the same text.
  fake.on("PUT", "/api/v1/tunnel-policy", fakes::Answer::dropped());
  EXPECT_EQ(refusal(&M::set, R"({"url":"a.test","policy":{"ref":"other"}})"),
            "Can't reach Wendrift. Check your internet connection.");
  EXPECT_EQ(configured(), teamPolicy("other")) << "kept for the next pass";
  EXPECT_EQ(subState(), policyErrorState("Can't reach Wendrift. Check your internet connection."));
}

// A missing key refuses the call only after storing the policy, so a later pass with a key can
// push it.
TEST_F(PolicyMethodsTest, SetWithoutAnAccountKeyKeepsThePolicyForLater) {
  setAccountKey("");
  EXPECT_EQ(refusal(&PolicyMethods::set, R"({"url":"a.test","policy":{"ref":"team"}})"), "no account key is set");
  EXPECT_EQ(configured(), teamPolicy("team"));
  EXPECT_EQ(subState(), policyErrorState("no account key is set"));
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(PolicyMethodsTest, ABusyURLRefusesSetAndClear) {
  // The guard must stay in this variable until the end of the test, since destroying it frees the
  // URL. The final check shows that a busy URL is refused before anything is stored.
  auto guard = sync->tryGuard("a.test");
  const std::string busy = "A policy update is already in progress for this endpoint. Try again.";
  EXPECT_EQ(refusal(&PolicyMethods::set, R"({"url":"a.test","policy":{"ref":"team"}})"), busy);
  EXPECT_EQ(refusal(&PolicyMethods::clear, R"({"url":"a.test"})"), busy);
  EXPECT_EQ(configured(), std::nullopt);
}

TEST_F(PolicyMethodsTest, ClearRemovesLocallyThenDetaches) {
  using M = PolicyMethods;
  // Puts a push record for a.test in place, which the pass further down needs in order to detach
  // it.
  call(&M::set, R"({"url":"a.test","policy":{"ref":"team"}})");

  fake.on("DELETE", "/api/v1/tunnel-policy", fakes::Answer::json(500, R"({"message":"try later"})"));
  EXPECT_EQ(refusal(&M::clear, R"({"url":"a.test"})"), "try later");
  EXPECT_EQ(configured(), std::nullopt);
  // The pushed record stays, so the next pass detaches the URL.
  fake.on("DELETE", "/api/v1/tunnel-policy", fakes::Answer::json(404, "{}"));
  run(sync->syncPolicies(Context()));
  // One DELETE came from the failed clear and one from the pass, which found a record whose URL no
  // longer has a configured policy.
  EXPECT_EQ(fake.requests("DELETE", "/api/v1/tunnel-policy").size(), 2u);
  EXPECT_EQ(call(&M::clear, R"({"url":"a.test"})"), R"({"status":"ok"})") << "404 counts as detached";

  // No public URL yet: nothing to detach, no key needed.
  setAccountKey("");
  auto requests = fake.requests().size();
  EXPECT_EQ(call(&M::clear, R"({"project_id":"p","service_id":"web","idx":3})"), R"({"status":"ok"})");
  EXPECT_EQ(fake.requests().size(), requests);
  // An endpoint with a URL still needs the key, even though its policy is already gone from the
  // configuration.
  EXPECT_EQ(refusal(&M::clear, R"({"url":"a.test"})"), "no account key is set");
}

}  // namespace
}  // namespace wendrift::tunnel::features
