#include "models/captured.hpp"

#include <openssl/rand.h>

#include <boost/json/value_from.hpp>

#include "base/error.hpp"
#include "models/json_reader.hpp"

namespace wendrift::models {

namespace bj = boost::json;

std::string headerValue(const Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void tag_invoke(const bj::value_from_tag&, bj::value& jv, const CapturedRequest& r) {
  bj::object o;
  o["id"] = r.id;
  if (!r.projectId.empty()) o["project_id"] = r.projectId;
  if (!r.serviceId.empty()) o["service_id"] = r.serviceId;
  if (r.endpointIdx != 0) o["endpoint_idx"] = r.endpointIdx;
  o["method"] = r.method;
  o["url"] = r.url;
  if (!r.host.empty()) o["host"] = r.host;
  if (!r.originalHost.empty()) o["original_host"] = r.originalHost;
  if (!r.path.empty()) o["path"] = r.path;
  if (!r.ip.empty()) o["ip"] = r.ip;
  if (!r.headers.empty()) o["headers"] = bj::value_from(r.headers);
  o["body_size"] = r.bodySize;
  o["is_body_saved"] = r.isBodySaved;
  if (r.isReplayed) o["is_replayed"] = true;
  o["timestamp"] = formatRFC3339Nano(r.timestamp);
  jv = std::move(o);
}

void tag_invoke(const bj::value_from_tag&, bj::value& jv, const CapturedResponse& r) {
  bj::object o;
  o["request_id"] = r.requestId;
  o["status_code"] = r.statusCode;
  if (!r.headers.empty()) o["headers"] = bj::value_from(r.headers);
  o["body_size"] = r.bodySize;
  o["body_bytes"] = r.bodyBytes;
  o["is_body_saved"] = r.isBodySaved;
  o["duration"] = static_cast<std::int64_t>(r.duration.count());
  o["timestamp"] = formatRFC3339Nano(r.timestamp);
  jv = std::move(o);
}

CapturedRequest tag_invoke(const bj::value_to_tag<CapturedRequest>&, const bj::value& jv) {
  JsonReader in(jv, "CapturedRequest");
  CapturedRequest r;
  in.read("id", r.id);
  in.read("project_id", r.projectId);
  in.read("service_id", r.serviceId);
  in.read("endpoint_idx", r.endpointIdx);
  in.read("method", r.method);
  in.read("url", r.url);
  in.read("host", r.host);
  in.read("original_host", r.originalHost);
  in.read("path", r.path);
  in.read("ip", r.ip);
  in.read("headers", r.headers);
  in.read("body_size", r.bodySize);
  in.read("is_body_saved", r.isBodySaved);
  in.read("is_replayed", r.isReplayed);
  in.read("timestamp", r.timestamp);
  return r;
}

CapturedResponse tag_invoke(const bj::value_to_tag<CapturedResponse>&, const bj::value& jv) {
  JsonReader in(jv, "CapturedResponse");
  CapturedResponse r;
  in.read("request_id", r.requestId);
  in.read("status_code", r.statusCode);
  in.read("headers", r.headers);
  in.read("body_size", r.bodySize);
  in.read("body_bytes", r.bodyBytes);
  in.read("is_body_saved", r.isBodySaved);
  in.read("duration", r.duration);
  in.read("timestamp", r.timestamp);
  return r;
}

std::string generateRequestId() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw Error("reading random bytes failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : raw) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

bool isValidRequestId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace wendrift::models
