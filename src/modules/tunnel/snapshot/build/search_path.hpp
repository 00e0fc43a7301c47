#pragma once
// The search path a build runs with: the user's login-shell PATH in front
// of the daemon's own, since a daemon started by a service manager rarely
// sees the folders where node and its package managers live.

#include <chrono>
#include <string>

namespace wendrift::tunnel::snapshot {

// The full path of name in the search path (executable, not a folder), or
// empty. A name with a "/" comes back unchanged; relative entries are skipped.
std::string lookPathIn(const std::string& name, const std::string& searchPath);

// The PATH that `$SHELL -ilc` prints, trimmed; empty when SHELL is unset,
// the shell prints no markers or it takes longer than the limit.
std::string loginShellPath(std::chrono::milliseconds limit = std::chrono::seconds(5));

// The login shell's search path and ":" before the daemon's own PATH.
std::string resolveBuildPath();

// The text between the first start marker and the first end marker after it.
std::string pathBetweenMarkers(const std::string& output);

}  // namespace wendrift::tunnel::snapshot
