#pragma once
// The upload body of a Snapshot: the walk's files as one ustar stream (pax
// records for long or non-ASCII names) in gzip, built in memory.

#include <string>

#include "modules/tunnel/snapshot/archive/folder_walk.hpp"

namespace wendrift::tunnel::snapshot {

// Equal trees give equal bytes: names, order, modes, owners and times come
// from the folder alone.
std::string packSnapshotArchive(const std::string& folder, const SnapshotLimits& limits = {});

}  // namespace wendrift::tunnel::snapshot
