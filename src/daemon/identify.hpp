#pragma once
#include <string>

#include "modules/module.hpp"

namespace wendrift::daemon {

inline constexpr const char* kIdentifyMethod = "daemon.identify";

// daemon.identify: {"client": "app"|"cli"|"mcp"} sets the calling
// connection's surface for every later request.
modules::Task<modules::RpcResult> handleIdentify(const Context& ctx, const std::string& method,
                                                 const std::string& params);

}  // namespace wendrift::daemon
