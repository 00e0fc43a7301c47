#pragma once
// The agent server: MCP over newline-delimited JSON-RPC on standard input
// and output, one request at a time.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "mcp/bridge.hpp"

namespace wendrift::mcp {

inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
inline constexpr std::size_t kMaxLineBytes = 10 * 1024 * 1024;

class Server {
 public:
  // Audit lines go to log.
  Server(Bridge& bridge, std::string version, std::FILE* log);

  // The compact response line (without its line end), or nothing for a
  // notification and for a line that is no request.
  std::optional<std::string> handle(std::string_view line);

  boost::json::value initialize(const std::optional<std::string>& params) const;
  boost::json::value toolsCall(const std::optional<std::string>& params);

 private:
  Bridge& bridge_;
  std::string version_;
  std::FILE* log_;
};

// Reads requests from in until it ends; answers on out. Throws when reading
// fails, a line is too long or writing fails.
void serve(Server& server, int in, std::FILE* out, std::FILE* err, std::size_t maxLine = kMaxLineBytes);

// The whole agent server on the process's standard streams.
void serve(bool devMode, const std::string& version);

}  // namespace wendrift::mcp
