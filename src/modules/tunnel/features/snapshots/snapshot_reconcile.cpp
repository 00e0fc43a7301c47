/*
 * Switches off published Snapshots in the local settings once the backend has stopped listing
 * them. A run copies the published ones from the store, asks the backend for its active URLs and
 * then compares the two. The copy is taken before the request, and its publishedAt later shows
 * whether a Snapshot was published again in between. Without an account key or a published
 * Snapshot no request is made.
 */
#include "modules/tunnel/features/snapshots/snapshot_reconcile.hpp"

#include "base/error.hpp"
#include "base/strings.hpp"
#include "configstore/store.hpp"
#include "modules/tunnel/backend/backend_client.hpp"
#include "modules/tunnel/features/common/endpoint_lookup.hpp"
#include "modules/tunnel/features/common/method_params.hpp"

namespace wendrift::tunnel::features {

SnapshotReconcile::SnapshotReconcile(std::shared_ptr<SnapshotCore> core) : core_(std::move(core)) {}

std::vector<PublishedSnapshot> SnapshotReconcile::publishedSnapshots() const {
  std::vector<PublishedSnapshot> out;
  for (const auto& [projectId, loaded] : core_->host().store().getProjects())
    for (const auto& [serviceId, service] : loaded->project.services)
      for (std::size_t i = 0; i < service.endpoints.size(); ++i) {
        const auto& e = service.endpoints[i];
        // Enabled without a publishedAt means the publication has not completed. The backend need
        // not list it yet, so it must not be taken for a removed one.
        if (e.type() != configstore::kTypeTunnelWendrift || e.url.empty() || !e.snapshot || !e.snapshot->enabled ||
            e.snapshot->publishedAt.empty())
          continue;
        out.push_back({projectId, serviceId, static_cast<int>(i), e.url, e.snapshot->managed, e.snapshot->appRoot,
                       e.snapshot->folder, e.snapshot->publishedAt});
      }
  return out;
}

void SnapshotReconcile::clearRemovedSnapshots(const std::vector<PublishedSnapshot>& published,
                                              const std::set<std::string>& active) {
  auto& store = core_->host().store();
  const auto& log = core_->host().log();
  for (const auto& p : published) {
    if (active.count(toLower(p.url))) continue;
    // A running publication may be missing from the backend's answer, and its settings are about
    // to change anyway.
    if (core_->inflight().contains(urlKey(p.url))) continue;
    // The index is looked up again by URL, as endpoints may have moved since the copy was taken.
    int idx = resolveEndpointIdx(store, p.projectId, p.serviceId, p.url);
    if (idx < 0) continue;
    configstore::SnapshotConfig off{false, p.managed, p.appRoot, p.folder, ""};
    try {
      // The time is compared inside the change itself. The throw skips the assignment and, through
      // the catch, also the clearing of the endpoint's state.
      store.mutateEndpointExpect(p.projectId, p.serviceId, idx, p.url, [&](configstore::Endpoint& e) {
        // A publication that ended after the backend answered is not undone.
        if (!e.snapshot || e.snapshot->publishedAt != p.publishedAt) throw Error("published again meanwhile");
        e.snapshot = off;
      });
    } catch (const std::exception& e) {
      log.debug("snapshot reconcile: clear failed", {{"tunnel_url", p.url}, {"error", e.what()}});
      continue;
    }
    store.setEndpointSnapshotState(p.projectId, p.serviceId, idx, std::nullopt);
    log.info("snapshot removed on backend, cleared locally", {{"tunnel_url", p.url}});
  }
}

Task<void> SnapshotReconcile::reconcileSnapshots(Context ctx) {
  std::string key = core_->host().credential();
  if (key.empty()) co_return;
  auto published = publishedSnapshots();
  if (published.empty()) co_return;
  std::vector<std::string> urls;
  std::optional<std::string> failure;
  try {
    ScopedTimeout limit(ctx, kPeriodicCheckTimeout);
    auto call = core_->host().backend().listActiveSnapshots(limit.ctx(), key);
    urls = co_await std::move(call);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A failed check must not pass for an empty list, which would switch off every published
  // Snapshot.
  if (failure) {
    core_->host().log().debug("snapshot reconcile: status check failed", {{"error", *failure}});
    co_return;
  }
  std::set<std::string> active;
  for (const auto& u : urls) active.insert(toLower(u));
  clearRemovedSnapshots(published, active);
}

}  // namespace wendrift::tunnel::features
