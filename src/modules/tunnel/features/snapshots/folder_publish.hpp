#pragma once
// Publishing a folder on a public URL of its own: tunnel.snapshot.publish-
// folder makes (or uses) a project, adds a service whose one endpoint the
// tunnel engine reserves a URL for, parks that endpoint and uploads the site.

#include <memory>
#include <string>

#include "modules/tunnel/features/snapshots/snapshot_core.hpp"

namespace wendrift::tunnel::features {

// What a visitor reaches while the URL is being reserved: a port nothing can
// listen on, so every request is refused and nothing local is exposed.
inline constexpr std::string_view kPlaceholderTarget = "http://127.0.0.1:0";
// The service's target once its endpoint is parked.
inline constexpr std::string_view kParkedTarget = "http://localhost:3000";

class FolderPublish : public std::enable_shared_from_this<FolderPublish> {
 public:
  explicit FolderPublish(std::shared_ptr<SnapshotCore> core);

  Task<RpcResult> publishFolder(Context caller, std::string params);

  // The new project's id, made from name or the folder's last element.
  std::string createFolderPublishProject(const std::string& name, const std::string& folder);
  // The public URL of the service's first endpoint once the engine reports
  // it connected.
  Task<std::string> waitForTunnelConnected(Context ctx, std::string projectId, std::string serviceId,
                                           std::chrono::steady_clock::duration limit);

 private:
  struct Run {
    std::string projectId;
    std::string folder;
    std::string setupId;
    bool createdProject = false;
  };
  struct Prepared {
    PackedSite site;
    bool built = false;
    std::string appRoot;
  };
  static Task<void> runFolderPublish(std::shared_ptr<FolderPublish> self, Context ctx, Run run);
  Task<void> publishSteps(Context ctx, Run run, std::shared_ptr<bool> resultSent);
  Task<Prepared> prepareFolderPublish(Context ctx, std::string folder);
  // Publishes the result unless this run already did.
  void emit(FolderResult result, bool& resultSent) const;
  // For the endpoint a result names: save its settings (the failure text, if
  // any), or show a failure on it and emit it.
  std::optional<std::string> saveSettings(const FolderResult& at, const configstore::SnapshotConfig& settings) const;
  void failLate(FolderResult at, std::string text, bool& resultSent) const;
  void undo(const Run& run) const;

  std::shared_ptr<SnapshotCore> core_;
};

}  // namespace wendrift::tunnel::features
