#pragma once
// Keeps the Snapshot settings in step with the backend: a published
// Snapshot the backend no longer lists is switched off here. Nothing is
// sent to the backend and nothing is added.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "modules/tunnel/features/snapshots/snapshot_core.hpp"

namespace wendrift::tunnel::features {

struct PublishedSnapshot {
  std::string projectId;
  std::string serviceId;
  int index = 0;
  std::string url;
  bool managed = false;
  std::string appRoot;
  std::string folder;
  std::string publishedAt;
};

class SnapshotReconcile {
 public:
  explicit SnapshotReconcile(std::shared_ptr<SnapshotCore> core);

  // One run; never throws.
  Task<void> reconcileSnapshots(Context ctx);
  std::vector<PublishedSnapshot> publishedSnapshots() const;
  // active: URLs in lower case.
  void clearRemovedSnapshots(const std::vector<PublishedSnapshot>& published, const std::set<std::string>& active);

 private:
  std::shared_ptr<SnapshotCore> core_;
};

}  // namespace wendrift::tunnel::features
