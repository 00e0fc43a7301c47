#pragma once
// The agent tools that publish, refresh, remove and report Snapshots.

#include <string>

#include "mcp/bridge.hpp"

namespace wendrift::mcp {

std::string publishSnapshot(Bridge& bridge, const std::string& args, bool redact);
std::string addSnapshot(Bridge& bridge, const std::string& args, bool redact);
std::string updateSnapshot(Bridge& bridge, const std::string& args, bool redact);
std::string removeSnapshot(Bridge& bridge, const std::string& args, bool redact);
std::string getSnapshotStatus(Bridge& bridge, const std::string& args, bool redact);

}  // namespace wendrift::mcp
