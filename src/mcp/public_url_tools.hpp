#pragma once
// The agent tools that list public URLs, report one, pause, resume and
// remove them.

#include <string>

#include "mcp/bridge.hpp"

namespace wendrift::mcp {

std::string listPublicURLs(Bridge& bridge, const std::string& args, bool redact);
std::string getPublicURLStatus(Bridge& bridge, const std::string& args, bool redact);
// The handler of pause_public_url (false) or resume_public_url (true).
std::function<std::string(Bridge&, const std::string&, bool)> setPublicURLEnabled(bool enabled);
std::string removePublicURL(Bridge& bridge, const std::string& args, bool redact);

}  // namespace wendrift::mcp
