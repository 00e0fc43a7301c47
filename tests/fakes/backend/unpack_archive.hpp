#pragma once
#include <map>
#include <string>

namespace wendrift::fakes {

// The regular files of a gzip'd tar, path -> contents, as the service
// unpacks an uploaded Snapshot. Throws std::runtime_error when the bytes
// are no such archive or a member is not a regular file.
std::map<std::string, std::string> unpackSnapshotArchive(const std::string& targz);

}  // namespace wendrift::fakes
