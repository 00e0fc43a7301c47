/*
 * Supplies the steps a Snapshot publication is put together from, leaving their order to the
 * caller. A caller reserves keys in the in-flight set, packs a folder on the blocking pool, hands
 * the archive to the upload and then stores the new settings. Endpoint state is written by URL,
 * looked up afresh on each write, because an index can go out of date while a publication runs.
 * Progress and results leave as bus events built here.
 */
#include "modules/tunnel/features/snapshots/snapshot_core.hpp"

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "bus/bus.hpp"
#include "configstore/store.hpp"
#include "modules/tunnel/backend/backend_client.hpp"
#include "modules/tunnel/backend/errors.hpp"
#include "modules/tunnel/features/comments/comments_poll.hpp"
#include "modules/tunnel/features/common/endpoint_lookup.hpp"
#include "modules/tunnel/features/common/method_params.hpp"
#include "modules/tunnel/snapshot/archive/snapshot_archive.hpp"

namespace wendrift::tunnel::features {

namespace bj = boost::json;

std::string urlKey(std::string_view url) { return toLower(url); }
// The prefix keeps folders, projects and bare URLs apart in one shared set. Case is folded for
// URLs and folders, so "/Sites/Blog" gives "path:/sites/blog", while project ids keep theirs.
std::string pathKey(std::string_view folder) { return "path:" + toLower(folder); }
std::string projectKey(std::string_view projectId) { return "folder:" + std::string(projectId); }

bool InflightSet::contains(const std::string& key) const {
  std::lock_guard lk(mu_);
  return keys_.count(key) > 0;
}

std::optional<std::string> InflightSet::tryAdd(std::initializer_list<std::string> keys) {
  // The lock spans both the check and the insertion, so two callers can't both find a key free.
  // With "a" held, a call for "b" and "a" returns "a" and leaves "b" out.
  std::lock_guard lk(mu_);
  for (const auto& k : keys)
    if (keys_.count(k)) return k;
  keys_.insert(keys.begin(), keys.end());
  return std::nullopt;
}

void InflightSet::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  keys_.erase(key);
}

bj::value toJSON(const FolderResult& r) {
  bj::object o;
  o["setup_id"] = r.setupId;
  o["ok"] = r.ok;
  // Empty texts and zero counts are left out of the event, while setup_id, ok and idx are present
  // even at their defaults.
  if (!r.error.empty()) o["error"] = r.error;
  if (!r.projectId.empty()) o["project_id"] = r.projectId;
  if (!r.serviceId.empty()) o["service_id"] = r.serviceId;
  o["idx"] = r.idx;
  if (!r.url.empty()) o["url"] = r.url;
  if (r.fileCount != 0) o["file_count"] = r.fileCount;
  if (r.sizeBytes != 0) o["size_bytes"] = r.sizeBytes;
  return o;
}

std::string snapshotErrMsg(const std::exception& e) {
  // Matching by error kind drops whatever detail was wrapped around the unreachable-backend error.
  if (is(e, kErrBackendUnreachable)) return std::string(kErrBackendUnreachable.text);
  return e.what();
}

models::SnapshotState publishingState(std::string_view stage) {
  return models::SnapshotState{std::string(models::status::kPublishing), std::string(stage), ""};
}

models::SnapshotState errorState(std::string_view stage, std::string error) {
  return models::SnapshotState{std::string(models::status::kError), std::string(stage), std::move(error)};
}

// Members are initialised in declaration order, so builder_ can read host_ and options_, not the
// parameters already moved from.
SnapshotCore::SnapshotCore(std::shared_ptr<FeatureHost> host, std::shared_ptr<CommentsPoll> comments,
                           SnapshotOptions options)
    : host_(std::move(host)),
      comments_(std::move(comments)),
      options_(std::move(options)),
      builder_(host_->log(), options_.buildLimit, options_.buildSearchPath) {}

// Runs before any member is destroyed, so jobs still on the pool can use builder_ while the join
// waits.
SnapshotCore::~SnapshotCore() { pool_.join(); }

namespace {

PackedSite packFolder(const std::string& folder, const snapshot::SnapshotLimits& limits) {
  PackedSite site;
  site.folder = folder;
  // Validation comes first, so a folder it refuses by throwing is never packed. Its totals later
  // serve as the announced size and file count.
  site.totals = snapshot::validateSnapshotFolder(folder, limits);
  site.archive = snapshot::packSnapshotArchive(folder, limits);
  return site;
}

}  // namespace

Task<PackedSite> SnapshotCore::pack(std::string folder) {
  std::string dir = std::move(folder);
  snapshot::SnapshotLimits limits = options_.limits;
  // The job owns copies of the folder and limits, so it reads nothing from this object or the
  // coroutine's frame.
  auto work = blocking([dir, limits] { return packFolder(dir, limits); });
  PackedSite packed = co_await std::move(work);
  co_return packed;
}

void SnapshotCore::setSnapshotState(const std::string& projectId, const std::string& serviceId,
                                    const std::string& url, std::optional<models::SnapshotState> state) const {
  int idx = resolveEndpointIdx(host_->store(), projectId, serviceId, url);
  // No endpoint holds the URL any more, so the update is dropped without an error.
  if (idx < 0) return;
  host_->store().setEndpointSnapshotState(projectId, serviceId, idx, std::move(state));
}

void SnapshotCore::setEndpointSnapshot(const std::string& projectId, const std::string& serviceId, int index,
                                       const std::string& expectedURL,
                                       std::optional<configstore::SnapshotConfig> config) const {
  host_->store().mutateEndpointExpect(projectId, serviceId, index, expectedURL,
                                      [&](configstore::Endpoint& e) { e.snapshot = config; });
}

Task<std::string> SnapshotCore::uploadSnapshot(Context ctx, std::string accountKey, std::string url,
                                               std::string archive, std::int64_t sizeBytes, std::int64_t fileCount) {
  const auto& backend = host_->backend();
  SnapshotCreation created;
  {
    // Creation and commit each get a fresh kPublishCallTimeout. The archive transfer between them
    // runs under the caller's context, without that limit.
    ScopedTimeout limit(ctx, kPublishCallTimeout);
    auto call = backend.createSnapshot(limit.ctx(), accountKey, url, sizeBytes, fileCount);
    created = co_await std::move(call);
  }
  auto upload = backend.uploadSnapshotArchive(ctx, created.uploadURL, std::move(archive));
  co_await std::move(upload);
  std::string captured;
  {
    ScopedTimeout limit(ctx, kPublishCallTimeout);
    // The version from the creation step ties the commit to the archive just sent. A throw in any
    // step skips those after it, including the comments refresh.
    auto call = backend.commitSnapshot(limit.ctx(), accountKey, url, created.version);
    captured = co_await std::move(call);
  }
  refreshComments();
  co_return captured;
}

void SnapshotCore::refreshComments() const {
  // The comments poll is optional, and without one this does nothing.
  if (comments_) comments_->refreshCommentsStatus();
}

void SnapshotCore::publishProgress(const std::string& setupId, std::string_view stage) const {
  bj::object o;
  o["setup_id"] = setupId;
  o["stage"] = stage;
  host_->publish(bus::topics::kSnapshotFolderProgress, std::move(o));
}

void SnapshotCore::publishResult(const FolderResult& result) const {
  host_->publish(bus::topics::kSnapshotFolderResult, toJSON(result));
}

}  // namespace wendrift::tunnel::features
