#pragma once
// Where the public URL features (access policies, review comments, Snapshot
// publishing) plug into the tunnel module: the hooks its start, resume and
// reconcile call, their periodic loops, the account-key check and the
// methods the module routes to them. The hooks do nothing here; the
// features fill them.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "modules/module.hpp"

namespace wendrift::tunnel::engine {

using modules::RpcResult;
using modules::Task;

class PublicUrlFeatures {
 public:
  // credential: the account key from the settings, empty when none.
  PublicUrlFeatures(std::function<std::string()> credential, bool devMode);

  // Methods whose exact name the module hands to handleRPC.
  static bool routes(std::string_view method);

  void finalizeInterruptedPublishes() {}
  Task<void> reconcileSnapshots(Context) { co_return; }
  Task<void> reconcilePolicyAttachments(Context) { co_return; }
  Task<void> syncPolicies(Context) { co_return; }
  Task<void> pollCommentsStatus(Context) { co_return; }
  // Fails with "Unknown method: <name>" until a feature answers it.
  Task<RpcResult> handleRPC(const Context& ctx, const std::string& method, const std::string& params);

  // Run their hooks until ctx ends.
  Task<void> snapshotReconcileLoop(Context ctx);
  Task<void> policySyncLoop(Context ctx);
  Task<void> commentsPollLoop(Context ctx);

  // The account key, or an error when the settings hold none.
  std::string rpcCredential() const;

 private:
  std::function<std::string()> credential_;
  const bool devMode_;

  Task<void> syncThenReconcilePolicies(Context ctx);
  std::chrono::steady_clock::duration period(std::chrono::steady_clock::duration normal,
                                             std::chrono::steady_clock::duration dev) const {
    return devMode_ ? dev : normal;
  }
};

}  // namespace wendrift::tunnel::engine
