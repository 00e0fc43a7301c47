// Request lines as the RPC server splits them, then params decoding and the
// response line: every answer must be one valid JSON line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/params.hpp"
#include "daemon/request_line.hpp"

using namespace wendrift;

namespace {

void requireOneJSONLine(const std::string& line) {
  if (line.empty() || line.back() != '\n') std::abort();
  std::string_view body(line.data(), line.size() - 1);
  if (body.find('\n') != std::string_view::npos || !json::valid(body)) std::abort();
}

// What a handler sends back after reading its params.
std::string handle(const std::string& raw) {
  auto o = params::decodeObject(raw);
  for (const auto& kv : o) {
    try {
      params::optionalString(o, kv.key());
    } catch (const Error&) {
    }
    try {
      params::optionalInt(o, kv.key());
    } catch (const Error&) {
    }
    try {
      params::optionalBool(o, kv.key());
    } catch (const Error&) {
    }
  }
  return json::write(json::sortedDeep(boost::json::value(std::move(o))));
}

void serveLine(const std::string& line) {
  auto req = daemon::parseRequest(line);
  if (!req) {
    Error e("parse error");
    requireOneJSONLine(daemon::encodeResponse(std::nullopt, nullptr, &e, -32700));
    return;
  }
  if (!req->params.empty()) {
    // Raw params are spliced back as they came; they must stay one line.
    auto compacted = json::compact(req->params, true);
    if (!compacted) std::abort();
    requireOneJSONLine(daemon::encodeResponse(req->id, &*compacted, nullptr));
    auto indented = json::indent(req->params, "", "  ");
    if (!indented || json::compact(*indented, true) != compacted) std::abort();
  }
  try {
    std::string result = handle(req->params);
    requireOneJSONLine(daemon::encodeResponse(req->id, &result, nullptr));
  } catch (const Error& e) {
    requireOneJSONLine(daemon::encodeResponse(req->id, nullptr, &e));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    auto nl = input.find('\n');
    std::string line(input.substr(0, nl));
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) serveLine(line);
  }
  return 0;
}
