#pragma once
// Where the public URL features (access policies, review comments, Snapshot
// publishing) plug into the tunnel module: the hooks its start, resume and
// reconcile call, their periodic loops, the account-key check and the
// methods the module routes to them, one table of rows by method name.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "modules/module.hpp"
#include "modules/tunnel/features/common/feature_host.hpp"
#include "modules/tunnel/features/snapshots/snapshot_options.hpp"

namespace wendrift::tunnel::features {
class PolicySync;
class PolicyMethods;
class CommentsPoll;
class CommentsMethods;
class SnapshotCore;
class SnapshotMethods;
class FolderPublish;
class SnapshotReconcile;
}  // namespace wendrift::tunnel::features

namespace wendrift::tunnel::engine {

using features::FeatureHost;

using modules::RpcResult;
using modules::Task;

class PublicUrlFeatures {
 public:
  explicit PublicUrlFeatures(std::shared_ptr<FeatureHost> host, features::SnapshotOptions snapshots = {});
  ~PublicUrlFeatures();

  // The module's start hands over its context, which its stop ends.
  void setModuleContext(Context ctx);

  // Methods whose exact name the module hands to handleRPC.
  static bool routes(std::string_view method);

  void finalizeInterruptedPublishes();
  Task<void> reconcileSnapshots(Context ctx);
  Task<void> reconcilePolicyAttachments(Context ctx);
  Task<void> syncPolicies(Context ctx);
  Task<void> pollCommentsStatus(Context ctx);
  // One comments status poll on a task of its own, after a change.
  void refreshCommentsStatus();
  // Fails with "Unknown method: <name>" for a name no row answers.
  Task<RpcResult> handleRPC(const Context& ctx, const std::string& method, const std::string& params);

  // Run their hooks until ctx ends.
  Task<void> snapshotReconcileLoop(Context ctx);
  Task<void> policySyncLoop(Context ctx);
  Task<void> commentsPollLoop(Context ctx);

  // The account key, or an error when the settings hold none.
  std::string rpcCredential() const;

 private:
  // (caller's context, raw params).
  using Method = std::function<Task<RpcResult>(Context, std::string)>;
  void addMethods();
  template <class T>
  void addRow(std::string name, std::shared_ptr<T> target, Task<RpcResult> (T::*fn)(Context, std::string));

  std::shared_ptr<FeatureHost> host_;
  std::shared_ptr<features::PolicySync> policySync_;
  std::shared_ptr<features::PolicyMethods> policyMethods_;
  std::shared_ptr<features::CommentsPoll> commentsPoll_;
  std::shared_ptr<features::CommentsMethods> commentsMethods_;
  std::shared_ptr<features::SnapshotCore> snapshotCore_;
  std::shared_ptr<features::SnapshotMethods> snapshotMethods_;
  std::shared_ptr<features::FolderPublish> folderPublish_;
  std::shared_ptr<features::SnapshotReconcile> snapshotReconcile_;
  std::map<std::string, Method, std::less<>> methods_;

  Task<void> syncThenReconcilePolicies(Context ctx);
  std::chrono::steady_clock::duration period(std::chrono::steady_clock::duration normal,
                                             std::chrono::steady_clock::duration dev) const {
    return host_->devMode() ? dev : normal;
  }
};

}  // namespace wendrift::tunnel::engine
