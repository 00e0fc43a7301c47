#pragma once
// One JSON-RPC line each way: the request as read, the response as written.

#include <exception>
#include <optional>
#include <string>

namespace wendrift::daemon {

// Parsed request line; see the server for the wire rules.
struct Request {
  std::optional<std::string> id;  // raw, compacted; none for absent or null
  std::string jsonrpc;
  std::string method;
  std::string params;  // raw; empty when absent
};
// nullopt: the line is not a request object ("parse error").
std::optional<Request> parseRequest(const std::string& line);
std::string encodeResponse(const std::optional<std::string>& id, const std::string* result, const std::exception* error,
                           int code = -32603);

}  // namespace wendrift::daemon
