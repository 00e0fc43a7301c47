#include "models/captured.hpp"

#include <openssl/rand.h>

#include <boost/describe/class.hpp>

#include "base/error.hpp"
#include "base/json_record.hpp"

namespace wendrift::models {

namespace bj = boost::json;

std::string headerValue(const Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

BOOST_DESCRIBE_STRUCT(CapturedRequest, (),
                      (id, projectId, serviceId, endpointIdx, method, url, host, originalHost, path, ip, headers,
                       bodySize, isBodySaved, isReplayed, timestamp))
constexpr auto recordFields(const CapturedRequest*) {
  using enum record::Rule;
  return record::table("CapturedRequest", {{"id", "id"},
                                           {"projectId", "project_id", kOmitEmpty},
                                           {"serviceId", "service_id", kOmitEmpty},
                                           {"endpointIdx", "endpoint_idx", kOmitEmpty},
                                           {"method", "method"},
                                           {"url", "url"},
                                           {"host", "host", kOmitEmpty},
                                           {"originalHost", "original_host", kOmitEmpty},
                                           {"path", "path", kOmitEmpty},
                                           {"ip", "ip", kOmitEmpty},
                                           {"headers", "headers", kOmitEmpty},
                                           {"bodySize", "body_size"},
                                           {"isBodySaved", "is_body_saved"},
                                           {"isReplayed", "is_replayed", kOmitEmpty},
                                           {"timestamp", "timestamp"}});
}

BOOST_DESCRIBE_STRUCT(CapturedResponse, (),
                      (requestId, statusCode, headers, bodySize, bodyBytes, isBodySaved, duration, timestamp))
constexpr auto recordFields(const CapturedResponse*) {
  using enum record::Rule;
  return record::table("CapturedResponse", {{"requestId", "request_id"},
                                            {"statusCode", "status_code"},
                                            {"headers", "headers", kOmitEmpty},
                                            {"bodySize", "body_size"},
                                            {"bodyBytes", "body_bytes"},
                                            {"isBodySaved", "is_body_saved"},
                                            {"duration", "duration"},
                                            {"timestamp", "timestamp"}});
}

WD_JSON_RECORD_DEFINE(CapturedRequest)
WD_JSON_RECORD_DEFINE(CapturedResponse)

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
