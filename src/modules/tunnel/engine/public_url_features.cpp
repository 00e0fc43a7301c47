#include "modules/tunnel/engine/public_url_features.hpp"

#include <array>

#include "base/async.hpp"
#include "base/error.hpp"

namespace wendrift::tunnel::engine {

using namespace std::chrono_literals;

namespace {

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
  for (;;) {
    bool ended = false;
    try {
      co_await async::sleep(ctx, period);
    } catch (const std::exception&) {
      ended = true;
    }
    if (ended) co_return;
    co_await (self->*hook)(ctx);
  }
}

}  // namespace

PublicUrlFeatures::PublicUrlFeatures(std::function<std::string()> credential, bool devMode)
    : credential_(std::move(credential)), devMode_(devMode) {}

bool PublicUrlFeatures::routes(std::string_view method) {
  for (auto m : kRoutedMethods)
    if (m == method) return true;
  return false;
}

Task<RpcResult> PublicUrlFeatures::handleRPC(const Context&, const std::string& method, const std::string&) {
  modules::throwUnknownMethod(method);
  co_return RpcResult{};
}

std::string PublicUrlFeatures::rpcCredential() const {
  std::string key = credential_ ? credential_() : std::string();
  if (key.empty()) throw Error("no account key is set");
  return key;
}

Task<void> PublicUrlFeatures::snapshotReconcileLoop(Context ctx) {
  co_await every(ctx, period(15min, 30s), this, &PublicUrlFeatures::reconcileSnapshots);
}

Task<void> PublicUrlFeatures::syncThenReconcilePolicies(Context ctx) {
  co_await syncPolicies(ctx);
  co_await reconcilePolicyAttachments(ctx);
}

Task<void> PublicUrlFeatures::policySyncLoop(Context ctx) {
  co_await every(ctx, period(15min, 30s), this, &PublicUrlFeatures::syncThenReconcilePolicies);
}

Task<void> PublicUrlFeatures::commentsPollLoop(Context ctx) {
  co_await every(ctx, period(60s, 15s), this, &PublicUrlFeatures::pollCommentsStatus);
}

}  // namespace wendrift::tunnel::engine
