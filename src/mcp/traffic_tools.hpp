#pragma once
// The read tools over the daemon's traffic inspector and its services.

#include <string>

#include "mcp/bridge.hpp"

namespace wendrift::mcp {

std::string getStatus(Bridge& bridge, const std::string& args, bool redact);
std::string enableCapture(Bridge& bridge, const std::string& args, bool redact);
std::string listTraffic(Bridge& bridge, const std::string& args, bool redact);
std::string getExchange(Bridge& bridge, const std::string& args, bool redact);
std::string listServices(Bridge& bridge, const std::string& args, bool redact);

}  // namespace wendrift::mcp
