/*
 * Joins the policy, comment and snapshot features behind one object with two ways in. RPC calls
 * are looked up by name in methods_, which addMethods() fills once during construction, and go to
 * the feature object that owns the method. The loops wait a period and then run the matching sync,
 * poll or reconcile hook until their context ends. The features share one host, and some share a
 * poller or snapshot core, so RPC calls and loops work on the same objects.
 */
#include "modules/tunnel/engine/public_url_features.hpp"

#include <array>

#include "base/async.hpp"
#include "base/error.hpp"
#include "modules/tunnel/features/comments/comments_methods.hpp"
#include "modules/tunnel/features/comments/comments_poll.hpp"
#include "modules/tunnel/features/policies/policy_methods.hpp"
#include "modules/tunnel/features/policies/policy_sync.hpp"
#include "modules/tunnel/features/snapshots/folder_publish.hpp"
#include "modules/tunnel/features/snapshots/snapshot_methods.hpp"
#include "modules/tunnel/features/snapshots/snapshot_reconcile.hpp"

namespace wendrift::tunnel::engine {

using namespace std::chrono_literals;

namespace {

// Must name the same methods as addMethods(): a name only here is routed and then rejected as
// unknown, and a name only there is never reported by routes(). The size is written out, so a new
// name needs it raised from 23.
constexpr std::array<std::string_view, 23> kRoutedMethods = {
    "tunnel.policy.list",          "tunnel.policy.create",       "tunnel.policy.update",
    "tunnel.policy.delete",        "tunnel.policy.set",          "tunnel.policy.clear",
    "tunnel.policy.rotate-link",   "tunnel.comments.status",     "tunnel.comments.list",
    "tunnel.comments.reply",       "tunnel.comments.resolve",    "tunnel.comments.reopen",
    "tunnel.comments.delete",      "tunnel.comments.open-review", "tunnel.comments.mark-read",
    "tunnel.comments.get-prefs",   "tunnel.comments.set-prefs",  "tunnel.snapshot.set-comments",
    "tunnel.snapshot.publish",     "tunnel.snapshot.publish-folder", "tunnel.snapshot.remove",
    "tunnel.snapshot.list",        "tunnel.snapshot.detect",
};

using Hook = Task<void> (PublicUrlFeatures::*)(Context);

// Runs the hook every period until ctx ends; hooks catch their own failures.
// A member pointer, not a lambda: g++ 12 mishandles by-value closures in
// coroutine frames.
Task<void> every(Context ctx, std::chrono::steady_clock::duration period, PublicUrlFeatures* self, Hook hook) {
  // Sleeps before the first run, so the hook first fires one period after the start. The time a
  // hook takes is added to the gap, and runs of one loop never overlap.
  for (;;) {
    // attempt() turns the failure of an interrupted sleep into an empty result, so an ended
    // context finishes the loop quietly instead of throwing.
    auto slept = co_await async::attempt(async::sleep(ctx, period));
    if (!slept) co_return;
    // self is a plain pointer, so the object must outlive the loop: end ctx and let the loop
    // finish before destroying it. An exception escaping the hook would end the loop for good.
    co_await (self->*hook)(ctx);
  }
}

}  // namespace

// Later features are built from earlier ones, so the members must be declared in this order too.
// The comment poller serves both the comment methods and the snapshot core, and the core serves
// all three snapshot classes. The method table comes last because it copies these pointers.
PublicUrlFeatures::PublicUrlFeatures(std::shared_ptr<FeatureHost> host, features::SnapshotOptions snapshots)
    : host_(std::move(host)),
      policySync_(std::make_shared<features::PolicySync>(host_)),
      policyMethods_(std::make_shared<features::PolicyMethods>(host_, policySync_)),
      commentsPoll_(std::make_shared<features::CommentsPoll>(host_)),
      commentsMethods_(std::make_shared<features::CommentsMethods>(host_, commentsPoll_)),
      snapshotCore_(std::make_shared<features::SnapshotCore>(host_, commentsPoll_, std::move(snapshots))),
      snapshotMethods_(std::make_shared<features::SnapshotMethods>(snapshotCore_)),
      folderPublish_(std::make_shared<features::FolderPublish>(snapshotCore_)),
      snapshotReconcile_(std::make_shared<features::SnapshotReconcile>(snapshotCore_)) {
  addMethods();
}

PublicUrlFeatures::~PublicUrlFeatures() = default;

// Binds a member function to its object as one table row. The lambda holds a shared pointer, so
// the target lives as long as the row. It is not a coroutine itself; it moves its arguments into
// the one it starts.
template <class T>
void PublicUrlFeatures::addRow(std::string name, std::shared_ptr<T> target,
                               Task<RpcResult> (T::*fn)(Context, std::string)) {
  methods_.emplace(std::move(name), [target, fn](Context ctx, std::string params) {
    return ((*target).*fn)(std::move(ctx), std::move(params));
  });
}

// The one method table; every name here is also in kRoutedMethods.
void PublicUrlFeatures::addMethods() {
  using features::CommentsMethods;
  using features::PolicyMethods;
  auto p = policyMethods_;
  addRow("tunnel.policy.list", p, &PolicyMethods::list);
  addRow("tunnel.policy.create", p, &PolicyMethods::create);
  addRow("tunnel.policy.update", p, &PolicyMethods::update);
  // The RPC name says delete, but the method is called remove because delete is a C++ keyword.
  addRow("tunnel.policy.delete", p, &PolicyMethods::remove);
  addRow("tunnel.policy.set", p, &PolicyMethods::set);
  addRow("tunnel.policy.clear", p, &PolicyMethods::clear);
  addRow("tunnel.policy.rotate-link", p, &PolicyMethods::rotateLink);
  auto c = commentsMethods_;
  addRow("tunnel.comments.status", c, &CommentsMethods::status);
  addRow("tunnel.comments.list", c, &CommentsMethods::list);
  addRow("tunnel.comments.reply", c, &CommentsMethods::reply);
  addRow("tunnel.comments.resolve", c, &CommentsMethods::resolve);
  addRow("tunnel.comments.reopen", c, &CommentsMethods::reopen);
  addRow("tunnel.comments.delete", c, &CommentsMethods::remove);
  addRow("tunnel.comments.open-review", c, &CommentsMethods::openReview);
  addRow("tunnel.comments.mark-read", c, &CommentsMethods::markRead);
  addRow("tunnel.comments.get-prefs", c, &CommentsMethods::getPrefs);
  addRow("tunnel.comments.set-prefs", c, &CommentsMethods::setPrefs);
  // Named under tunnel.snapshot but answered by the comment methods, so look there when changing
  // it.
  addRow("tunnel.snapshot.set-comments", c, &CommentsMethods::setSnapshotComments);
  using features::FolderPublish;
  using features::SnapshotMethods;
  auto s = snapshotMethods_;
  addRow("tunnel.snapshot.publish", s, &SnapshotMethods::publish);
  addRow("tunnel.snapshot.remove", s, &SnapshotMethods::remove);
  addRow("tunnel.snapshot.list", s, &SnapshotMethods::list);
  addRow("tunnel.snapshot.detect", s, &SnapshotMethods::detect);
  // Folder publishing has its own class and is bound to it directly, not through SnapshotMethods.
  addRow("tunnel.snapshot.publish-folder", folderPublish_, &FolderPublish::publishFolder);
}

// The features were built with this same host, so setting the context once here is enough for all
// of them.
void PublicUrlFeatures::setModuleContext(Context ctx) { host_->setModuleContext(std::move(ctx)); }

// Reads only the constant list and not methods_, so the answer does not depend on the state of any
// instance. The match is exact, including case.
bool PublicUrlFeatures::routes(std::string_view method) {
  for (auto m : kRoutedMethods)
    if (m == method) return true;
  return false;
}

// The parameters are references, so the caller must keep them alive until the task has finished.
// The handler gets copies of its own.
Task<RpcResult> PublicUrlFeatures::handleRPC(const Context& ctx, const std::string& method,
                                             const std::string& params) {
  auto it = methods_.find(method);
  // An unknown name has to leave the function here, because the next step uses the row that was
  // found.
  if (it == methods_.end()) modules::throwUnknownMethod(method);
  Context caller = ctx;
  auto call = it->second(std::move(caller), params);
  auto answer = co_await std::move(call);
  co_return answer;
}

std::string PublicUrlFeatures::rpcCredential() const { return host_->rpcCredential(); }

Task<void> PublicUrlFeatures::syncPolicies(Context ctx) { co_await policySync_->syncPolicies(std::move(ctx)); }

Task<void> PublicUrlFeatures::pollCommentsStatus(Context ctx) {
  co_await commentsPoll_->pollCommentsStatus(std::move(ctx));
}

void PublicUrlFeatures::finalizeInterruptedPublishes() { snapshotMethods_->finalizeInterruptedPublishes(); }

Task<void> PublicUrlFeatures::reconcileSnapshots(Context ctx) {
  co_await snapshotReconcile_->reconcileSnapshots(std::move(ctx));
}

void PublicUrlFeatures::refreshCommentsStatus() { commentsPoll_->refreshCommentsStatus(); }

Task<void> PublicUrlFeatures::reconcilePolicyAttachments(Context ctx) {
  co_await policySync_->reconcilePolicyAttachments(std::move(ctx));
}

// The period is worked out once, when the loop starts, and kept until it ends.
Task<void> PublicUrlFeatures::snapshotReconcileLoop(Context ctx) {
  co_await every(ctx, period(15min, 30s), this, &PublicUrlFeatures::reconcileSnapshots);
}

// The order matters: attachments are reconciled after the policies have been synced. Both steps
// sit in one hook so that a single loop keeps them in sequence, and if the sync throws, the
// reconcile is skipped.
Task<void> PublicUrlFeatures::syncThenReconcilePolicies(Context ctx) {
  co_await syncPolicies(ctx);
  co_await reconcilePolicyAttachments(ctx);
}

Task<void> PublicUrlFeatures::policySyncLoop(Context ctx) {
  co_await every(ctx, period(15min, 30s), this, &PublicUrlFeatures::syncThenReconcilePolicies);
}

// Runs on its own loop with a shorter period than the other two, so a slow policy or snapshot pass
// does not hold up the comment status.
Task<void> PublicUrlFeatures::commentsPollLoop(Context ctx) {
  co_await every(ctx, period(60s, 15s), this, &PublicUrlFeatures::pollCommentsStatus);
}

}  // namespace wendrift::tunnel::engine
