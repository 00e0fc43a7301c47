/*
 * Answers the client calls that list, create, change and delete access policies, attach them to
 * endpoints and rotate their share links. A method decodes and checks its params, gets the account
 * key, and awaits the backend under the module context, with failures reworded by policyCall.
 * Changes to saved policies are announced to clients once the backend has accepted them. Setting
 * and clearing an endpoint's policy work on the local store first and the backend second, under a
 * per-URL guard from PolicySync, so a backend failure leaves the local change in place.
 */
#include "modules/tunnel/features/policies/policy_methods.hpp"

#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "configstore/json_codec.hpp"
#include "configstore/store.hpp"
#include "configstore/validate.hpp"
#include "modules/tunnel/backend/backend_client.hpp"
#include "modules/tunnel/features/common/endpoint_lookup.hpp"
#include "modules/tunnel/features/common/method_params.hpp"

namespace wendrift::tunnel::features {

namespace bj = boost::json;

namespace {

// Sent with an empty object after a create, update, delete or rotation by policy id, so it tells
// clients that something changed but not what.
constexpr std::string_view kPoliciesChanged = "policies.changed";

// A backend call whose failure becomes a plain error with the policy text.
template <class T>
Task<T> policyCall(Task<T> call) {
  // Carries the result out of the try block without asking T for a default constructor. It is
  // filled whenever the return is reached, since the catch always throws.
  std::optional<T> result;
  try {
    result = co_await std::move(call);
  } catch (const std::exception& e) {
    throw Error(policyErrMsg(e));
  }
  co_return std::move(*result);
}

// Separate overload because a void call has no result to hold.
Task<void> policyCall(Task<void> call) {
  try {
    co_await std::move(call);
  } catch (const std::exception& e) {
    throw Error(policyErrMsg(e));
  }
}

// Replaces the position with that of the endpoint holding the URL.
void resolveChoice(const configstore::Store& store, EndpointChoice& c, std::string_view notFoundTail) {
  // Without a URL the position sent by the client stands. With one, project, service and index are
  // all overwritten, whatever the client sent for them.
  if (c.url.empty()) return;
  auto found = store.findEndpointByURL(c.url);
  if (!found) throw Error(fmt::format("No Public URL {} found.{}", goQuote(c.url), notFoundTail));
  c.projectId = found->projectId;
  c.serviceId = found->serviceId;
  c.index = found->index;
}

struct CreateParams {
  std::string name;
  std::string body;
};
CreateParams decodeCreate(const std::string& raw) {
  return decodeParams(raw, [&](const bj::object& o) {
    // The body is taken from the raw text, not from the parsed object, so it goes to the backend
    // as the client wrote it. A missing or null body becomes "", which create refuses.
    return CreateParams{params::optionalString(o, "name").value_or(""), rawMember(raw, "body").value_or("")};
  });
}

struct UpdateParams {
  std::string policyId;
  std::string name;
  // Stays nullopt when absent or null, so update can tell "leave the body alone" from a body that
  // was sent.
  std::optional<std::string> body;
};
UpdateParams decodeUpdate(const std::string& raw) {
  return decodeParams(raw, [&](const bj::object& o) {
    return UpdateParams{params::optionalString(o, "policy_id").value_or(""),
                        params::optionalString(o, "name").value_or(""), rawMember(raw, "body")};
  });
}

std::string decodePolicyId(const std::string& raw) {
  return decodeParams(raw, [](const bj::object& o) { return params::optionalString(o, "policy_id").value_or(""); });
}

struct SetParams {
  EndpointChoice choice;
  std::optional<configstore::PolicyRef> policy;
};
SetParams decodeSet(const std::string& raw) {
  return decodeParams(raw, [](const bj::object& o) {
    SetParams p{decodeEndpointChoice(o), std::nullopt};
    // Converted inside decodeParams, so a malformed policy is reported as invalid params. Absent
    // and null both leave nullopt, which set refuses.
    if (auto* v = o.if_contains("policy"); v && !v->is_null()) p.policy = bj::value_to<configstore::PolicyRef>(*v);
    return p;
  });
}

EndpointChoice decodeClear(const std::string& raw) {
  return decodeParams(raw, [](const bj::object& o) { return decodeEndpointChoice(o); });
}

struct RotateParams {
  std::string policyId;
  std::string tunnelURL;
};
RotateParams decodeRotate(const std::string& raw) {
  return decodeParams(raw, [](const bj::object& o) {
    return RotateParams{params::optionalString(o, "policy_id").value_or(""),
                        params::optionalString(o, "tunnel_url").value_or("")};
  });
}

// The account key, or the error that none is set, which set and clear
// report only after their local change.
std::pair<std::string, std::optional<Error>> credentialOrError(const FeatureHost& host) {
  try {
    return {host.rpcCredential(), std::nullopt};
  } catch (const Error& e) {
    // The error is handed back as a value so that the caller can choose when to throw it.
    return {"", e};
  }
}

// The endpoint's policy replaced (or removed), expecting it still has url.
void storePolicy(configstore::Store& store, const EndpointChoice& c, const std::string& url,
                 const std::optional<configstore::PolicyRef>& policy) {
  // The caller looked the endpoint up earlier as a copy, and its index may belong to another
  // endpoint by now. The expected URL ties the change to the endpoint that was checked.
  store.mutateEndpointExpect(c.projectId, c.serviceId, c.index, url,
                             [&](configstore::Endpoint& e) { e.policy = policy; });
}

// The first endpoint with a policy whose URL equals url in any case.
std::optional<LocalPolicy> findPolicyEndpointByURL(const configstore::Store& store, const std::string& url) {
  for (const auto& [projectId, project] : store.getProjects())
    for (const auto& [serviceId, service] : project->project.services)
      for (std::size_t i = 0; i < service.endpoints.size(); ++i) {
        const auto& e = service.endpoints[i];
        // Returns the URL as stored, not as asked for, so later calls use the store's spelling.
        if (e.policy && equalFold(e.url, url))
          return LocalPolicy{projectId, serviceId, static_cast<int>(i), e.url, *e.policy};
      }
  return std::nullopt;
}

}  // namespace

std::string shareLink(const std::string& host, const std::string& token) {
  // The host is expected without a scheme, as one is put in front. The token is escaped because a
  // character such as "&" would otherwise end the parameter early.
  return "https://" + host + "/?wd_key=" + queryEscape(token);
}

PolicyMethods::PolicyMethods(std::shared_ptr<FeatureHost> host, std::shared_ptr<PolicySync> sync)
    : host_(std::move(host)), sync_(std::move(sync)) {}

Task<RpcResult> PolicyMethods::list(Context caller, std::string) {
  std::string key = host_->rpcCredential();
  // Lives in the coroutine frame until the method ends, so the limit covers the awaited call.
  // Stopping the module ends the call as well, because the context derives from the module's.
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  auto call = host_->backend().listPolicies(limit.ctx(), key);
  auto policies = co_await policyCall(std::move(call));
  bj::object answer;
  answer["policies"] = bj::value_from(policies);
  co_return bj::value(std::move(answer));
}

Task<RpcResult> PolicyMethods::create(Context caller, std::string params) {
  auto p = decodeCreate(params);
  // Checked before the key is fetched, so incomplete params are reported even when no account key
  // is set.
  if (p.name.empty() || p.body.empty()) throw Error("name and body are required");
  std::string key = host_->rpcCredential();
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  auto call = host_->backend().createPolicy(limit.ctx(), key, p.name, p.body);
  auto created = co_await policyCall(std::move(call));
  // Reached only if the backend accepted the policy, since policyCall throws otherwise.
  host_->notify(std::string(kPoliciesChanged), bj::object());
  co_return bj::value_from(created);
}

Task<RpcResult> PolicyMethods::update(Context caller, std::string params) {
  auto u = decodeUpdate(params);
  if (u.policyId.empty()) throw Error("policy_id is required");
  // Either one is enough: a body with no name is accepted, and the empty name is passed on as it
  // is.
  if (u.name.empty() && !u.body) throw Error("Provide name or body to update");
  std::string key = host_->rpcCredential();
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  auto call = host_->backend().updatePolicy(limit.ctx(), key, u.policyId, u.name, u.body);
  auto result = co_await policyCall(std::move(call));
  host_->notify(std::string(kPoliciesChanged), bj::object());
  co_return bj::value_from(result);
}

Task<RpcResult> PolicyMethods::remove(Context caller, std::string params) {
  auto policyId = decodePolicyId(params);
  if (policyId.empty()) throw Error("policy_id is required");
  std::string key = host_->rpcCredential();
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  auto call = host_->backend().deletePolicy(limit.ctx(), key, policyId);
  co_await policyCall(std::move(call));
  host_->notify(std::string(kPoliciesChanged), bj::object());
  co_return modules::statusAnswer("ok");
}

Task<RpcResult> PolicyMethods::set(Context caller, std::string params) {
  auto decoded = decodeSet(params);
  auto& choice = decoded.choice;
  auto& policy = decoded.policy;
  if (!policy) throw Error("policy is required (use tunnel.policy.clear to remove one)");
  configstore::validatePolicyRef(policy);
  auto& store = host_->store();
  resolveChoice(store, choice, " Create it first, then protect it.");
  // A copy of the endpoint as it is now; its URL is what the guard, the store change and the push
  // below all refer to.
  auto endpoint = lookupEndpoint(store, choice.projectId, choice.serviceId, choice.index);
  if (endpoint.type() != configstore::kTypeTunnelWendrift) throw Error("Access requires a Wendrift tunnel endpoint");
  // An endpoint with no protocol set is treated as HTTP.
  if (!endpoint.protocol.empty() && endpoint.protocol != "http") throw Error("Access requires an HTTP endpoint");
  if (endpoint.url.empty()) throw Error("Endpoint has no Public URL yet. Connect it once before protecting it.");

  auto [key, keyError] = credentialOrError(*host_);
  // Taken before anything is stored, so a refusal leaves the endpoint as it was. It is held until
  // the method returns and so covers both the store change and the push.
  auto guard = sync_->tryGuard(endpoint.url);
  if (!guard) throw Error(kErrPolicyInProgress);
  storePolicy(store, choice, endpoint.url, policy);
  // The policy stays stored without a key. The state records why it was not pushed, and the caller
  // gets the same error.
  if (keyError) {
    sync_->setPolicyState(choice.projectId, choice.serviceId, endpoint.url,
                          policyErrorState(keyError->message()));
    throw *keyError;
  }
  LocalPolicy target{choice.projectId, choice.serviceId, choice.index, endpoint.url, *policy};
  auto push = sync_->pushPolicyHeld(host_->callContext(caller), key, std::move(target));
  auto result = co_await policyCall(std::move(push));
  bj::object answer{{"status", "ok"}, {"version", result.version}, {"who", result.who}};
  // The share link is added only when the push returned a token.
  if (!result.linkToken.empty()) {
    answer["link_token"] = result.linkToken;
    answer["share_url"] = shareLink(endpoint.url, result.linkToken);
  }
  co_return bj::value(json::sorted(std::move(answer)));
}

Task<RpcResult> PolicyMethods::clear(Context caller, std::string params) {
  auto choice = decodeClear(params);
  auto& store = host_->store();
  resolveChoice(store, choice, "");
  auto endpoint = lookupEndpoint(store, choice.projectId, choice.serviceId, choice.index);

  auto [key, keyError] = credentialOrError(*host_);
  // Empty for an endpoint without a URL: there is nothing on the backend to guard, and only the
  // store changes.
  std::optional<PolicySync::Guard> guard;
  if (!endpoint.url.empty()) {
    guard = sync_->tryGuard(endpoint.url);
    if (!guard) throw Error(kErrPolicyInProgress);
  }
  if (endpoint.policy) storePolicy(store, choice, endpoint.url, std::nullopt);
  // Cleared even if the endpoint had no policy, so a leftover state from an earlier push does not
  // stay.
  store.setEndpointPolicyState(choice.projectId, choice.serviceId, choice.index, std::nullopt);
  // This return comes before the key check, so an endpoint that never got a URL can be cleared
  // without an account key.
  if (endpoint.url.empty()) co_return modules::statusAnswer("ok");
  // The local policy is already gone at this point; the error tells the caller that the backend
  // was not asked to drop its copy.
  if (keyError) throw *keyError;

  ScopedTimeout limit(host_->callContext(caller), kPolicySyncTimeout);
  auto call = host_->backend().deleteTunnelPolicy(limit.ctx(), key, endpoint.url);
  co_await policyCall(std::move(call));
  // Done only after the backend has deleted the policy. If that call fails, the record of the push
  // is kept.
  sync_->forgetPolicyPushed(endpoint.url);
  co_return modules::statusAnswer("ok");
}

Task<RpcResult> PolicyMethods::rotateLink(Context caller, std::string params) {
  auto r = decodeRotate(params);
  const std::string& policyId = r.policyId;
  const std::string& tunnelURL = r.tunnelURL;
  // The two sides are equal when both are empty (true, true) or both are given (false, false), so
  // only exactly one passes.
  if (policyId.empty() == tunnelURL.empty()) throw Error("Provide exactly one of policy_id or tunnel_url");
  std::string key = host_->rpcCredential();
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  auto call = host_->backend().rotatePolicyLink(limit.ctx(), key, policyId, tunnelURL);
  auto rotated = co_await policyCall(std::move(call));
  bj::object answer{{"link_token", rotated.linkToken}, {"version", rotated.version}};
  // A rotation by policy id concerns a saved policy, so clients are told. One by URL concerns a
  // single endpoint, so its stored state gets the new token and the answer a ready link.
  if (!policyId.empty()) {
    host_->notify(std::string(kPoliciesChanged), bj::object());
  } else {
    // The URL need not belong to a local endpoint; without a match no state is written and the
    // caller still gets the new link.
    if (auto found = findPolicyEndpointByURL(host_->store(), tunnelURL))
      sync_->setPolicyState(found->projectId, found->serviceId, found->url,
                            linkPolicyState("link", rotated.version, rotated.linkToken));
    answer["share_url"] = shareLink(tunnelURL, rotated.linkToken);
  }
  co_return bj::value(json::sorted(std::move(answer)));
}

}  // namespace wendrift::tunnel::features
