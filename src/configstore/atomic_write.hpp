#pragma once
// Whole-file replacement: the target holds either its old or its new content,
// never a part. Every writer of configuration files goes through here.

#include <chrono>
#include <string>
#include <string_view>

#include "configstore/records.hpp"

namespace wendrift::configstore {

// Writes a ".tmp-*" file at mode 0600 beside the path, flushes it to the
// device, renames it over the path and flushes the folder. Throws the
// platform's error; a failed write leaves no temporary file behind.
void atomicWriteFile(const std::string& path, std::string_view data);
// A write finishes in far less; a younger temporary may be another
// process's write under way (a command writing the settings while a daemon
// starts).
inline constexpr std::chrono::seconds kWriteTemporaryAge{60};

// Deletes the temporaries that killed writes left in dir: regular files
// named exactly as atomicWriteFile names them, unchanged for olderThan.
void removeWriteTemporaries(const std::string& dir, std::chrono::seconds olderThan = kWriteTemporaryAge);

// The YAML forms, encoded before anything on disk is touched.
void writeDaemonConfigFile(const std::string& path, const DaemonConfig& cfg);
void writeProjectFile(const std::string& path, const Project& project);

}  // namespace wendrift::configstore
