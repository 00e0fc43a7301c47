#pragma once
// Publishing a Snapshot on an existing public URL: tunnel.snapshot.publish,
// .remove, .list and .detect, the publication task, and marking at start
// the publications a daemon stop cut short.

#include <memory>
#include <optional>
#include <string>

#include "configstore/records.hpp"
#include "modules/tunnel/features/snapshots/snapshot_core.hpp"

namespace wendrift::tunnel::features {

inline constexpr std::string_view kInterruptedPublish = "Publishing was interrupted. Click Update to try again.";

// What one publication publishes.
struct SnapshotPublishSpec {
  bool manual = false;  // a folder the user chose, not the managed app
  std::string folder;   // the chosen folder, or the last build output as a hint
  std::string appRoot;
  std::string setupID;
};

// True when the site's files changed after its publication.
bool snapshotStale(const std::optional<configstore::SnapshotConfig>& settings);

class SnapshotMethods : public std::enable_shared_from_this<SnapshotMethods> {
 public:
  explicit SnapshotMethods(std::shared_ptr<SnapshotCore> core);

  Task<RpcResult> publish(Context caller, std::string params);
  Task<RpcResult> remove(Context caller, std::string params);
  Task<RpcResult> list(Context caller, std::string params);
  Task<RpcResult> detect(Context caller, std::string params);

  // Enabled settings without a published time are shown as interrupted.
  void finalizeInterruptedPublishes();

 private:
  struct Publication {
    std::string projectId;
    std::string serviceId;
    int idx = 0;
    std::string url;
    SnapshotPublishSpec spec;
  };
  static Task<void> runSnapshotPublish(std::shared_ptr<SnapshotMethods> self, Context ctx, Publication pub);
  Task<void> publishSteps(Context ctx, Publication pub, std::shared_ptr<bool> resultSent);
  void fail(const Publication& pub, std::string_view stage, std::string text, bool& resultSent) const;
  void progress(const Publication& pub, std::string_view stage) const;

  std::shared_ptr<SnapshotCore> core_;
};

}  // namespace wendrift::tunnel::features
