#pragma once
// The agent tools that password-protect a public URL, make it public again
// and report its protection.

#include <string>

#include "mcp/bridge.hpp"

namespace wendrift::mcp {

std::string setPassword(Bridge& bridge, const std::string& args, bool redact);
std::string clearAccess(Bridge& bridge, const std::string& args, bool redact);
std::string getAccessStatus(Bridge& bridge, const std::string& args, bool redact);

}  // namespace wendrift::mcp
