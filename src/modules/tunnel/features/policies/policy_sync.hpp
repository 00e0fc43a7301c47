#pragma once
// Keeps the configured access policies attached on the backend: pushes what
// is new or changed since this daemon last pushed it, detaches what it
// pushed and is no longer configured, and as a backstop drops from the
// configuration a policy it pushed that the backend no longer lists. Work
// on one URL is serialised by a guard that never waits.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "configstore/records.hpp"
#include "models/endpoint_state.hpp"
#include "modules/tunnel/backend/records.hpp"
#include "modules/tunnel/features/common/feature_host.hpp"

namespace wendrift::tunnel::features {

inline constexpr Sentinel kErrPolicyInProgress{"A policy update is already in progress for this endpoint. Try again."};

// The text a policy failure is shown with: the backend client's fixed
// "can't reach" sentence alone, else the failure's own text.
std::string policyErrMsg(const std::exception& e);

// The policy sub-states an endpoint goes through.
models::PolicyState syncingPolicyState();
models::PolicyState policyErrorState(std::string error);
models::PolicyState linkPolicyState(std::string who, std::string version, std::string linkToken);

// Where a policy is configured.
struct LocalPolicy {
  std::string projectId;
  std::string serviceId;
  int index = 0;
  std::string url;  // as stored
  configstore::PolicyRef policy;
};

class PolicySync {
 public:
  using WallClock = std::chrono::system_clock;

  explicit PolicySync(std::shared_ptr<FeatureHost> host);

  // Holds the per-URL guard until destroyed.
  class Guard {
   public:
    Guard(PolicySync* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = o.owner_;
        key_ = std::move(o.key_);
        o.owner_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }

   private:
    void release() {
      if (owner_) owner_->releaseInflight(key_);
      owner_ = nullptr;
    }
    PolicySync* owner_;
    std::string key_;
  };
  // The guard of the URL (any case), or nullopt while another holds it.
  std::optional<Guard> tryGuard(const std::string& url);

  // Configured policies of wendrift endpoints with a URL, in walking order.
  std::vector<LocalPolicy> desiredPolicies() const;

  void forgetPolicyPushed(const std::string& url);
  // Replaces the endpoint's policy sub-state, found again by its URL; does
  // nothing when the endpoint is gone.
  void setPolicyState(const std::string& projectId, const std::string& serviceId, const std::string& url,
                      std::optional<models::PolicyState> state);

  // Takes the guard (kErrPolicyInProgress when held) and pushes.
  Task<PolicyResult> pushPolicy(Context ctx, std::string accountKey, LocalPolicy target);
  // The push for a caller that holds the guard; writes the sub-state.
  Task<PolicyResult> pushPolicyHeld(Context ctx, std::string accountKey, LocalPolicy target);

  // One synchronisation pass; one backstop pass. Neither throws.
  Task<void> syncPolicies(Context ctx);
  Task<void> reconcilePolicyAttachments(Context ctx);

 private:
  struct Pushed {
    std::string stamp;
    std::string url;
    WallClock::time_point pushedAt;
  };
  friend class Guard;
  void releaseInflight(const std::string& key);
  void recordPolicyPushed(const std::string& key, std::string stamp, std::string url);
  std::optional<Pushed> pushedRecord(const std::string& key) const;
  Task<void> detach(Context ctx, std::string accountKey, std::string key, Pushed record);
  Task<void> syncOne(Context ctx, std::string accountKey, LocalPolicy target);
  void backstopOne(const LocalPolicy& target, WallClock::time_point checkStart);

  std::shared_ptr<FeatureHost> host_;
  mutable std::mutex mu_;
  std::set<std::string> inflight_;
  std::map<std::string, Pushed> lastPushed_;
};

}  // namespace wendrift::tunnel::features
