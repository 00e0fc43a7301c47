#pragma once
// The fixed table of agent tools: order, names, descriptions, argument
// schemas, hints, the write flag and each tool's handler.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "mcp/bridge.hpp"

namespace wendrift::mcp {

// The domain under which the service assigns public URLs.
inline constexpr std::string_view kPublicURLDomain = "wendrift.live";

// (bridge, raw arguments or "" when the call carried none, redact flag) →
// the text for the agent; a failure is thrown.
using ToolHandler = std::function<std::string(Bridge&, const std::string& args, bool redact)>;

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  boost::json::object inputSchema;
  boost::json::object annotations;
  bool write = false;
  ToolHandler handler;
};

// Built once, on first use; read only afterwards.
const std::vector<Tool>& tools();
const Tool* findTool(std::string_view name);

}  // namespace wendrift::mcp
