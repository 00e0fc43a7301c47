#pragma once
// The walk over a site folder that decides what a Snapshot holds: byte
// order, depth first, no hidden entries, no node_modules, regular files only,
// links never followed. It reads only file information, never contents.

#include <cstdint>
#include <functional>
#include <string>

namespace wendrift::tunnel::snapshot {

struct SnapshotLimits {
  int maxFiles = 5000;
  std::uint64_t maxTotalBytes = 100ull << 20;
  std::uint64_t maxArchiveBytes = 50ull << 20;
};

struct SnapshotFileInfo {
  std::uint64_t size = 0;
  std::int64_t mtimeSeconds = 0;
};

struct FolderTotals {
  std::uint64_t totalBytes = 0;
  int fileCount = 0;
};

// Called for each file taken, after the limits were tested; a throw ends the walk.
using SnapshotVisitor =
    std::function<void(const std::string& relPath, const SnapshotFileInfo& info, const std::string& fullPath)>;

FolderTotals walkSnapshotFolder(const std::string& folder, const SnapshotVisitor& visit = {},
                                const SnapshotLimits& limits = {});

// The folder must be a directory with a regular top-level index.html; then
// the walk's totals.
FolderTotals validateSnapshotFolder(const std::string& folder, const SnapshotLimits& limits = {});

}  // namespace wendrift::tunnel::snapshot
