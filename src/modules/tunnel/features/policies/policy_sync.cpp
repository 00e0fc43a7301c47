/*
 * Compares the configured policies with an in-memory record of what was pushed, and sends the
 * backend only the difference. A pass detaches recorded URLs that are no longer configured, then
 * pushes each policy whose stamp differs from its record. The backstop works the other way,
 * clearing a configured policy when the backend stops listing it. Records and guards are keyed by
 * lower-cased URL and share one mutex, which is held only for short map operations; the guard is
 * what covers a whole request. The records start empty, so a new instance pushes every desired
 * policy once.
 */
#include "modules/tunnel/features/policies/policy_sync.hpp"

#include <unordered_set>

#include "base/async.hpp"
#include "base/strings.hpp"
#include "configstore/store.hpp"
#include "modules/tunnel/backend/backend_client.hpp"
#include "modules/tunnel/backend/errors.hpp"
#include "modules/tunnel/features/common/endpoint_lookup.hpp"
#include "modules/tunnel/features/policies/policy_stamp.hpp"

namespace wendrift::tunnel::features {

namespace {

// Thrown inside the backstop's mutation to abandon it, and recognised by the catch around it as an
// ordinary outcome.
inline constexpr Sentinel kErrPolicyChanged{"policy changed since it was pushed"};

}  // namespace

std::string policyErrMsg(const std::exception& e) {
  if (is(e, kErrBackendUnreachable)) return std::string(kErrBackendUnreachable.text);
  return e.what();
}

models::PolicyState syncingPolicyState() {
  models::PolicyState s;
  s.status = "syncing";
  return s;
}

models::PolicyState policyErrorState(std::string error) {
  models::PolicyState s;
  s.status = "error";
  s.error = std::move(error);
  return s;
}

// Leaves status at its default, unlike the syncing and error states.
models::PolicyState linkPolicyState(std::string who, std::string version, std::string linkToken) {
  models::PolicyState s;
  s.who = std::move(who);
  s.version = std::move(version);
  s.linkToken = std::move(linkToken);
  return s;
}

PolicySync::PolicySync(std::shared_ptr<FeatureHost> host) : host_(std::move(host)) {}

std::optional<PolicySync::Guard> PolicySync::tryGuard(const std::string& url) {
  std::string key = toLower(url);
  std::lock_guard lk(mu_);
  // A failed insert means another holder has the key, so the caller is turned away at once instead
  // of waiting. The key leaves the set when the returned Guard is destroyed.
  if (!inflight_.insert(key).second) return std::nullopt;
  return Guard(this, std::move(key));
}

void PolicySync::releaseInflight(const std::string& key) {
  std::lock_guard lk(mu_);
  inflight_.erase(key);
}

// The time is taken when the push is recorded, after the backend's reply, and the backstop
// compares it with the start of its own check.
void PolicySync::recordPolicyPushed(const std::string& key, std::string stamp, std::string url) {
  std::lock_guard lk(mu_);
  lastPushed_[key] = Pushed{std::move(stamp), std::move(url), WallClock::now()};
}

void PolicySync::forgetPolicyPushed(const std::string& url) {
  std::lock_guard lk(mu_);
  lastPushed_.erase(toLower(url));
}

std::optional<PolicySync::Pushed> PolicySync::pushedRecord(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = lastPushed_.find(key);
  if (it == lastPushed_.end()) return std::nullopt;
  return it->second;
}

std::vector<LocalPolicy> PolicySync::desiredPolicies() const {
  std::vector<LocalPolicy> out;
  for (const auto& [projectId, project] : host_->store().getProjects())
    for (const auto& [serviceId, service] : project->project.services)
      for (std::size_t i = 0; i < service.endpoints.size(); ++i) {
        const auto& e = service.endpoints[i];
        // A URL that was pushed earlier and is now skipped here counts as stale in the next pass
        // and is detached.
        if (e.type() != configstore::kTypeTunnelWendrift || e.url.empty() || !e.policy || e.policy->unparsed())
          continue;
        out.push_back(LocalPolicy{projectId, serviceId, static_cast<int>(i), e.url, *e.policy});
      }
  return out;
}

void PolicySync::setPolicyState(const std::string& projectId, const std::string& serviceId, const std::string& url,
                                std::optional<models::PolicyState> state) {
  // The index is looked up anew on each call because the endpoints may have been reordered or
  // removed while a request was awaited.
  int idx = resolveEndpointIdx(host_->store(), projectId, serviceId, url);
  if (idx < 0) return;
  host_->store().setEndpointPolicyState(projectId, serviceId, idx, std::move(state));
}

Task<PolicyResult> PolicySync::pushPolicy(Context ctx, std::string accountKey, LocalPolicy target) {
  // The guard lives in the coroutine's frame, so it stays held across the await below and is
  // released on success and on failure alike.
  auto guard = tryGuard(target.url);
  if (!guard) throw Error(kErrPolicyInProgress);
  auto result = co_await pushPolicyHeld(std::move(ctx), std::move(accountKey), std::move(target));
  co_return result;
}

Task<PolicyResult> PolicySync::pushPolicyHeld(Context ctx, std::string accountKey, LocalPolicy target) {
  // Set before the request goes out. Each way the request can end then replaces or clears it, so
  // the endpoint does not stay at "syncing".
  setPolicyState(target.projectId, target.serviceId, target.url, syncingPolicyState());
  auto [callCtx, cancel] = Context::withTimeout(ctx, kPolicySyncTimeout);
  auto pushed = co_await async::attempt(host_->backend().putTunnelPolicy(
      callCtx, accountKey, target.url, target.policy.name, target.policy.inlineBody));
  cancel();
  if (!pushed) {
    // The status lives in the failure's own type.
    auto state = pushed.inspect([](const std::exception& e) -> std::optional<models::PolicyState> {
      // A 404 clears the sub-state, while other failures are shown as an error. Both are rethrown,
      // and neither writes a push record, so the next pass tries again.
      if (policyStatus(e) == 404u) return std::nullopt;
      return policyErrorState(policyErrMsg(e));
    });
    setPolicyState(target.projectId, target.serviceId, target.url, std::move(state));
    pushed.rethrow();
  }
  std::optional<PolicyResult> result = pushed.take();
  // The key is lower-cased for lookups, while the URL is kept as stored because a later detach
  // sends it to the backend.
  recordPolicyPushed(toLower(target.url), policyStamp(target.policy), target.url);
  std::optional<models::PolicyState> state;
  // Only a reply with a link token leaves a sub-state behind. Otherwise state is empty and the
  // syncing mark is cleared.
  if (!result->linkToken.empty()) state = linkPolicyState(result->who, result->version, result->linkToken);
  setPolicyState(target.projectId, target.serviceId, target.url, std::move(state));
  co_return std::move(*result);
}

Task<void> PolicySync::detach(Context ctx, std::string accountKey, std::string key, Pushed record) {
  auto guard = tryGuard(key);
  // Another operation is working on this URL. The record stays, so a later pass looks at it again.
  if (!guard) co_return;
  auto [callCtx, cancel] = Context::withTimeout(ctx, kPolicySyncTimeout);
  auto detached = co_await async::attempt(host_->backend().deleteTunnelPolicy(callCtx, accountKey, record.url));
  cancel();
  // Keeping the record on failure is what causes the retry: the URL stays stale until a detach
  // succeeds or a policy is configured for it again.
  if (!detached) {
    host_->log().debug("policy detach failed; will retry",
                       {{"tunnel_url", record.url}, {"error", detached.error().message()}});
    co_return;
  }
  forgetPolicyPushed(key);
  host_->log().info("policy detached (removed from config)", {{"tunnel_url", record.url}});
}

Task<void> PolicySync::syncOne(Context ctx, std::string accountKey, LocalPolicy target) {
  auto record = pushedRecord(toLower(target.url));
  // Equal stamps mean this content was already pushed. Changing the reference from "Team" to
  // "team" sends nothing, while any edit that alters an inline body's hash does.
  if (record && record->stamp == policyStamp(target.policy)) co_return;
  // Copied because target is moved into the push and the log lines still need the URL.
  std::string url = target.url;
  auto pushed = co_await async::attempt(pushPolicy(ctx, accountKey, std::move(target)));
  if (pushed)
    host_->log().info("policy pushed", {{"tunnel_url", url}});
  else if (Error failure = pushed.error(); !is(failure, kErrPolicyInProgress))
    host_->log().debug("policy push failed; will retry", {{"tunnel_url", url}, {"error", failure.message()}});
}

Task<void> PolicySync::syncPolicies(Context ctx) {
  try {
    std::string accountKey = host_->credential();
    // Without a key the pass does nothing and keeps its records, so pending detaches wait for a
    // pass that has one.
    if (accountKey.empty()) co_return;
    // One entry per URL, the last configured one winning, so endpoints that
    // share a URL do not push competing policies on every pass.
    std::map<std::string, LocalPolicy> index;
    for (auto& p : desiredPolicies()) index.insert_or_assign(toLower(p.url), std::move(p));

    // Copied out under the lock because detach takes the same non-recursive mutex and erases from
    // the map. Holding the lock or iterating the map across the await would deadlock or invalidate
    // the iterator.
    std::vector<std::pair<std::string, Pushed>> stale;
    {
      std::lock_guard lk(mu_);
      for (const auto& [key, record] : lastPushed_)
        if (!index.count(key)) stale.emplace_back(key, record);
    }
    for (auto& [key, record] : stale) co_await detach(ctx, accountKey, key, record);
    for (auto& [key, target] : index) co_await syncOne(ctx, accountKey, target);
  } catch (const std::exception& e) {
    host_->log().debug("policy sync failed", {{"error", e.what()}});
  }
}

// Clears one configured policy that the backend did not list, but only if this instance pushed it
// before the check began and it has not changed since. The guard comes first, so no push or detach
// for the URL can alter the record meanwhile.
void PolicySync::backstopOne(const LocalPolicy& target, WallClock::time_point checkStart) {
  std::string key = toLower(target.url);
  auto guard = tryGuard(key);
  if (!guard) return;
  auto record = pushedRecord(key);
  // No record means the policy was not pushed from here, so it is left for a synchronisation pass.
  // A push recorded at or after the start may be missing from the backend's list: with a check
  // begun at 10:00:05, a push at 10:00:06 is skipped and one at 10:00:01 is considered.
  if (!record || record->pushedAt >= checkStart) return;
  int idx = resolveEndpointIdx(host_->store(), target.projectId, target.serviceId, target.url);
  if (idx < 0) return;
  try {
    // Only the policy that was pushed: one set or edited since then stays.
    host_->store().mutateEndpointExpect(target.projectId, target.serviceId, idx, target.url,
                                        [&](configstore::Endpoint& e) {
                                          if (!e.policy || e.policy->unparsed() ||
                                              policyStamp(*e.policy) != record->stamp)
                                            throw Error(kErrPolicyChanged);
                                          e.policy.reset();
                                        });
  } catch (const std::exception& e) {
    // A changed policy is expected and not logged. After either failure the record and the
    // sub-state stay as they were.
    if (!is(e, kErrPolicyChanged))
      host_->log().debug("policy backstop: clear failed", {{"tunnel_url", target.url}, {"error", e.what()}});
    return;
  }
  // Must follow the local clear. A record left behind would look stale to the next pass, which
  // would send a DELETE for a policy the backend no longer lists.
  forgetPolicyPushed(key);
  host_->store().setEndpointPolicyState(target.projectId, target.serviceId, idx, std::nullopt);
  host_->log().info("policy detached on backend, cleared locally", {{"tunnel_url", target.url}});
}

Task<void> PolicySync::reconcilePolicyAttachments(Context ctx) {
  try {
    std::string accountKey = host_->credential();
    if (accountKey.empty()) co_return;
    auto desired = desiredPolicies();
    if (desired.empty()) co_return;
    // Taken before the request, so that any push finishing while the reply is on its way counts as
    // newer than the list.
    auto checkStart = WallClock::now();
    auto [callCtx, cancel] = Context::withTimeout(ctx, kPeriodicCheckTimeout);
    auto status = co_await async::attempt(host_->backend().policyStatus(callCtx, accountKey));
    cancel();
    if (!status) {
      host_->log().debug("policy backstop: status check failed", {{"error", status.error().message()}});
      // A failed check must end here: treating it as an empty list would make every pushed policy
      // look detached and clear it from the configuration.
      co_return;
    }
    std::vector<PolicyAttachment> attachments = status.take();
    std::unordered_set<std::string> attached;
    // Lower-cased on both sides, so a backend entry "A.test" matches a configured "a.test".
    for (const auto& a : attachments) attached.insert(toLower(a.tunnelURL));
    for (const auto& target : desired)
      if (!attached.count(toLower(target.url))) backstopOne(target, checkStart);
  } catch (const std::exception& e) {
    host_->log().debug("policy backstop failed", {{"error", e.what()}});
  }
}

}  // namespace wendrift::tunnel::features
