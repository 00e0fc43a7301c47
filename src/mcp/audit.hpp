#pragma once
// The line every write-tool call leaves on standard error, with secrets
// masked.

#include <optional>
#include <string>

namespace wendrift::mcp {

// Masks, at any depth, the value of every member whose name holds
// "password", "token" or "key" (any case) and every header value (the
// values of a "headers" member, or the "value" of each rule in it). A masked
// object is written anew (compact, members sorted); anything else comes
// back byte for byte.
std::string redactArgs(const std::string& raw);

// "wendrift mcp: write tool=<tool> args=<masked args> result=ok|error: <failure>\n"
std::string auditLine(const std::string& tool, const std::string& rawArgs, const std::optional<std::string>& failure);

}  // namespace wendrift::mcp
