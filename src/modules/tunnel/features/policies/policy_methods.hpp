#pragma once
// The tunnel.policy.* methods: team policies on the backend, and attaching
// or detaching one endpoint's policy through the synchronisation's push.

#include <memory>
#include <string>

#include "modules/tunnel/features/common/feature_host.hpp"
#include "modules/tunnel/features/policies/policy_sync.hpp"

namespace wendrift::tunnel::features {

// "https://<host>/?wd_key=<token>"
std::string shareLink(const std::string& host, const std::string& token);

class PolicyMethods {
 public:
  PolicyMethods(std::shared_ptr<FeatureHost> host, std::shared_ptr<PolicySync> sync);

  Task<RpcResult> list(Context caller, std::string params);
  Task<RpcResult> create(Context caller, std::string params);
  Task<RpcResult> update(Context caller, std::string params);
  Task<RpcResult> remove(Context caller, std::string params);
  Task<RpcResult> set(Context caller, std::string params);
  Task<RpcResult> clear(Context caller, std::string params);
  Task<RpcResult> rotateLink(Context caller, std::string params);

 private:
  std::shared_ptr<FeatureHost> host_;
  std::shared_ptr<PolicySync> sync_;
};

}  // namespace wendrift::tunnel::features
