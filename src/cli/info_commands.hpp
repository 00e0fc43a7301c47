#pragma once
// The short commands that show what the daemon does and holds: status,
// reload, the listings, tunnel rm and version.

#include <string>

#include "output/writer.hpp"

namespace wendrift::cli {

void statusCmd(bool devMode, const output::Writer& out);
void reloadCmd(bool devMode, const output::Writer& out);
void projectsListCmd(bool devMode, const output::Writer& out);
void servicesListCmd(bool devMode, const output::Writer& out);
void tunnelListCmd(bool devMode, const output::Writer& out);
// Releases a public URL; a local name is refused before anything changes.
void tunnelRemoveCmd(bool devMode, const output::Writer& out, const std::string& url);
// Never fails: a missing or silent daemon is part of the report.
void versionCmd(bool devMode, const output::Writer& out);

}  // namespace wendrift::cli
