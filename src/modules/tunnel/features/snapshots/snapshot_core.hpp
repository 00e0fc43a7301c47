#pragma once
// What every Snapshot publication shares: the set of publications under way,
// the pool that builds, file walks and packing run on, the upload, the
// endpoint's Snapshot sub-state and the folder progress and result events.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/async.hpp"
#include "base/lazy_pool.hpp"
#include "configstore/records.hpp"
#include "models/endpoint_state.hpp"
#include "modules/tunnel/features/common/feature_host.hpp"
#include "modules/tunnel/features/snapshots/snapshot_options.hpp"
#include "modules/tunnel/snapshot/archive/folder_walk.hpp"
#include "modules/tunnel/snapshot/build/site_build.hpp"

namespace wendrift::tunnel::features {

class CommentsPoll;

inline constexpr std::string_view kStageBuilding = "building";
inline constexpr std::string_view kStageUploading = "uploading";
inline constexpr std::string_view kNoBuiltSite =
    "This folder has no built site (index.html) and isn't a buildable project. Choose your built output folder "
    "(the one that contains index.html), or your project folder so Wendrift can build it.";

// Keys of the in-flight set: a publication on a URL, of a folder, into a project.
std::string urlKey(std::string_view url);
std::string pathKey(std::string_view folder);
std::string projectKey(std::string_view projectId);

class InflightSet {
 public:
  bool contains(const std::string& key) const;
  // Adds every key, or none and answers the first one already held.
  std::optional<std::string> tryAdd(std::initializer_list<std::string> keys);
  void remove(const std::string& key);

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;
};

// The data of a snapshot.folder.result event.
struct FolderResult {
  std::string setupId;
  bool ok = false;
  std::string error;
  std::string projectId;
  std::string serviceId;
  int idx = 0;
  std::string url;
  int fileCount = 0;
  std::int64_t sizeBytes = 0;
};
boost::json::value toJSON(const FolderResult& r);

// The text a failed publication shows: the unreachable-backend sentence
// alone, otherwise the error's own text.
std::string snapshotErrMsg(const std::exception& e);

// A built or found site, ready to upload.
struct PackedSite {
  std::string folder;
  std::string archive;
  snapshot::FolderTotals totals;
};

class SnapshotCore {
 public:
  SnapshotCore(std::shared_ptr<FeatureHost> host, std::shared_ptr<CommentsPoll> comments, SnapshotOptions options = {});
  ~SnapshotCore();

  FeatureHost& host() const { return *host_; }
  InflightSet& inflight() { return inflight_; }
  const snapshot::SiteBuilder& builder() const { return builder_; }
  const SnapshotOptions& options() const { return options_; }

  // fn on the blocking pool.
  template <class F>
  auto blocking(F fn) {
    return async::runBlocking(pool_.get(), std::move(fn));
  }
  // Checks and packs the folder on the blocking pool.
  Task<PackedSite> pack(std::string folder);

  // Replaces the sub-state of the endpoint that now holds url, if any.
  void setSnapshotState(const std::string& projectId, const std::string& serviceId, const std::string& url,
                        std::optional<models::SnapshotState> state) const;
  // Create, upload, commit; then one comments status poll. The captured time.
  Task<std::string> uploadSnapshot(Context ctx, std::string accountKey, std::string url, std::string archive,
                                   std::int64_t sizeBytes, std::int64_t fileCount);
  // Replaces the endpoint's settings, refused when the endpoint at index no
  // longer holds expectedURL.
  void setEndpointSnapshot(const std::string& projectId, const std::string& serviceId, int index,
                           const std::string& expectedURL, std::optional<configstore::SnapshotConfig> config) const;

  // One comments status poll on a task of its own.
  void refreshComments() const;

  void publishProgress(const std::string& setupId, std::string_view stage) const;
  void publishResult(const FolderResult& result) const;

 private:
  std::shared_ptr<FeatureHost> host_;
  std::shared_ptr<CommentsPoll> comments_;
  SnapshotOptions options_;
  snapshot::SiteBuilder builder_;
  InflightSet inflight_;
  async::LazyPool pool_{2};  // started by the first build or packing
};

models::SnapshotState publishingState(std::string_view stage);
models::SnapshotState errorState(std::string_view stage, std::string error);

}  // namespace wendrift::tunnel::features
