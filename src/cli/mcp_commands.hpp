#pragma once
// mcp status|enable|disable|redact|access: the agent server's settings,
// shown and changed through the daemon.

#include <string>
#include <vector>

#include "output/writer.hpp"

namespace wendrift::cli {

// words: at least one, the sub-command first.
void mcpSettingsCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out);

}  // namespace wendrift::cli
