#pragma once
// Judging folders of built sites without running anything: output
// candidates, unbuilt development pages, freshness against the sources and
// the folder a build just wrote.

#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace wendrift::tunnel::snapshot {

// True when path exists (links followed) and is a regular file.
bool isRegularFile(const std::string& path);

// folder/dist, folder/build, folder/out, in that order, that hold a regular index.html.
std::vector<std::string> outputCandidates(const std::string& folder);

// An index.html whose script tags load .ts/.tsx/.jsx/.mts sources, which
// only a development server can serve. False when it cannot be read.
bool isUnbuiltSourceIndex(const std::string& indexPath);

// The folder to serve for a folder the user chose, or none.
std::optional<std::string> servableManualFolder(const std::string& folder);

// True when a source file under root (not in hidden folders, node_modules or
// the left-out absolute folder) is newer than t. Links are not followed.
bool anySourceNewerThan(const std::string& root, const std::string& leaveOut, Time t);

// True when output/index.html is a regular file no source file is newer than.
bool outputIsFresh(const std::string& appRoot, const std::string& output);

// The folder, at most two levels down, in which a build wrote index.html
// at or after start; empty when none.
std::string discoverOutputDir(const std::string& appRoot, Time start);

// The absolute, lexically normal form of path; empty when it cannot be had.
std::string absolutePath(const std::string& path);

}  // namespace wendrift::tunnel::snapshot
