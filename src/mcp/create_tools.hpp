#pragma once
// The agent tools that create public URLs (a new project for a local port,
// or another endpoint of a service) and replace a URL's header rules.

#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <utility>

#include <boost/json/array.hpp>

#include "mcp/bridge.hpp"

namespace wendrift::mcp {

std::string createPublicURL(Bridge& bridge, const std::string& args, bool redact);
std::string addPublicURL(Bridge& bridge, const std::string& args, bool redact);
std::string setPublicURLHeaders(Bridge& bridge, const std::string& args, bool redact);

std::string normalizeProtocol(const std::string& protocol);
std::string targetHost(const std::string& host);
struct HeaderArg {
  std::string name;
  std::string value;
  std::string mode;
  std::optional<bool> enabled;
};
// Header rules as the agent passes them → as the daemon stores them.
boost::json::array headerRules(const std::vector<HeaderArg>& rules);
std::string slugify(std::string_view name);

// The random parts of a created project, replaceable by tests.
struct CreateRandomness {
  std::function<std::pair<std::string, std::string>()> words;
  std::function<std::string()> suffix;
};
CreateRandomness& createRandomness();

}  // namespace wendrift::mcp
