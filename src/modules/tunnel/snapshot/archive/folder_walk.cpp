/*
 * Walks a folder depth first in the order of sortedDirNames, passes each file it keeps to the
 * visitor, and throws once the count or the total size exceeds its limit. Validation checks for a
 * directory with an index.html, then makes the same walk without a visitor, just to count.
 */
#include "modules/tunnel/snapshot/archive/folder_walk.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/files.hpp"

namespace wendrift::tunnel::snapshot {

namespace {

class Walker {
 public:
  Walker(const SnapshotVisitor& visit, const SnapshotLimits& limits) : visit_(visit), limits_(limits) {}

  // rel is empty only at the top, so paths read "css/a.css" with no leading slash.
  void walk(const std::string& full, const std::string& rel) {
    for (const auto& name : sortedDirNames(full)) {
      if (name[0] == '.') continue;
      std::string childFull = full + "/" + name;
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      // An entry that vanishes after the listing fails the whole walk.
      if (::lstat(childFull.c_str(), &st) != 0) throw Error::fromErrno("lstat", childFull, errno);
      if (S_ISDIR(st.st_mode)) {
        // Skipped at any depth, but only as a directory. Links and special files match neither
        // branch.
        if (name != "node_modules") walk(childFull, childRel);
      } else if (S_ISREG(st.st_mode)) {
        take(childRel, st, childFull);
      }
    }
  }

  FolderTotals totals() const { return totals_; }

 private:
  void take(const std::string& rel, const struct stat& st, const std::string& full) {
    SnapshotFileInfo info{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
    totals_.fileCount++;
    totals_.totalBytes += info.size;
    // Checked before the visit, so a file that breaks a limit is not handed on; reaching a limit
    // exactly is allowed.
    if (totals_.fileCount > limits_.maxFiles) throw errorf("Folder has too many files (over {})", limits_.maxFiles);
    if (totals_.totalBytes > limits_.maxTotalBytes)
      throw errorf("Folder is too large (over {} MB uncompressed)", limits_.maxTotalBytes >> 20);
    if (visit_) visit_(rel, info, full);
  }

  const SnapshotVisitor& visit_;
  const SnapshotLimits& limits_;
  FolderTotals totals_;
};

}  // namespace

FolderTotals walkSnapshotFolder(const std::string& folder, const SnapshotVisitor& visit,
                                const SnapshotLimits& limits) {
  Walker w(visit, limits);
  w.walk(folder, "");
  return w.totals();
}

FolderTotals validateSnapshotFolder(const std::string& folder, const SnapshotLimits& limits) {
  // stat follows links, so the folder itself may be one.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw errorf("Snapshot folder is not a directory: {}", folder);
  // lstat: the walk leaves links out, so a linked entry page would not be packed.
  std::string index = folder + "/index.html";
  if (::lstat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw errorf(
        "No built site (index.html) found in {}. Build your app first, then choose the project or output folder.",
        folder);
  return walkSnapshotFolder(folder, {}, limits);
}

}  // namespace wendrift::tunnel::snapshot
