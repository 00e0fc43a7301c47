/*
 * Turns one JSON-RPC line into a Request, and an outcome into one line. Ids and params pass
 * through as JSON text rather than parsed values, so an id such as 1.50 comes back in the answer
 * as it was sent.
 */
#include "daemon/request_line.hpp"

#include "base/error.hpp"
#include "base/json.hpp"

namespace wendrift::daemon {

namespace {

// A member that must be a string: a JSON string, or null for "".
bool stringMember(std::string_view raw, std::string& out) {
  // out keeps its value here, which is empty for a fresh Request.
  if (raw == "null") return true;
  auto text = json::unquote(raw);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

std::string errorObject(int code, std::string_view message, const std::optional<std::string>& errorCode) {
  std::string out = "{\"code\":" + std::to_string(code) + ",\"message\":";
  json::writeString(out, message, true);
  if (errorCode) {
    out += ",\"data\":{\"error_code\":";
    json::writeString(out, *errorCode, true);
    out += '}';
  }
  out += '}';
  return out;
}

std::string responseLine(const std::optional<std::string>& id, const std::string& body) {
  std::string out = "{\"jsonrpc\":\"2.0\"";
  // The id goes in verbatim, so it must already be valid JSON.
  if (id) out += ",\"id\":" + *id;
  out += body;
  out += "}\n";
  return out;
}

}  // namespace

std::optional<Request> parseRequest(const std::string& line) {
  auto members = json::scanObject(line);
  if (!members) return std::nullopt;
  Request r;
  for (auto& m : *members) {
    if (m.key == "jsonrpc") {
      if (!stringMember(m.raw, r.jsonrpc)) return std::nullopt;
    } else if (m.key == "method") {
      if (!stringMember(m.raw, r.method)) return std::nullopt;
    } else if (m.key == "id") {
      // A null id is treated as absent, and the answer then carries no id.
      r.id = m.raw == "null" ? std::nullopt : json::compact(m.raw, true);
    } else if (m.key == "params") {
      // An explicit null stays as the text null, distinct from the empty string for absent params.
      r.params = std::string(m.raw);
    }
  }
  return r;
}

std::string encodeResponse(const std::optional<std::string>& id, const std::string* result, const std::exception* error,
                           int code) {
  // An error wins over a result; with neither, the line has no result member.
  if (error) return responseLine(id, ",\"error\":" + errorObject(code, error->what(), codeOf(*error)));
  if (result) return responseLine(id, ",\"result\":" + *result);
  return responseLine(id, "");
}

}  // namespace wendrift::daemon
