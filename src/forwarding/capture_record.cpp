#include "forwarding/capture_record.hpp"

#include "base/strings.hpp"
#include "forwarding/header_rules.hpp"

namespace wendrift::forwarding {

namespace http = boost::beast::http;

models::Headers recordedHeaders(const http::fields& f, bool withHost) {
  if (withHost) return headerMap(f, {"transfer-encoding"});
  return headerMap(f, {"transfer-encoding", "host"});
}

models::CapturedRequest requestRecord(const http::request_header<>& sent, const RequestOrigin& origin,
                                      const BodyCopy& body, ExtraFields extra) {
  models::CapturedRequest r;
  r.id = origin.id;
  r.projectId = std::string(origin.projectId);
  r.serviceId = std::string(origin.serviceId);
  r.endpointIdx = origin.endpointIdx;
  r.method = std::string(sent.method_string());
  r.path = std::string(sent.target());
  r.url.reserve(origin.targetBase.size() + r.path.size());
  r.url.append(origin.targetBase).append(r.path);
  r.host = std::string(firstValue(sent, http::field::host));
  r.originalHost = std::string(origin.originalHost);
  r.ip = std::string(origin.clientIp);
  r.headers = recordedHeaders(sent, false);
  for (const auto& f : extra) addToHeaderMap(r.headers, toLower(f.name), f.value);
  if (!r.host.empty()) r.headers["host"] = r.host;
  r.bodySize = static_cast<std::int64_t>(body.kept().size());
  r.isBodySaved = body.saved();
  r.timestamp = origin.start;
  return r;
}

models::CapturedResponse responseRecord(std::string requestId, int status, models::Headers headers,
                                        const BodyCopy* body, std::chrono::steady_clock::time_point start) {
  models::CapturedResponse r;
  r.requestId = std::move(requestId);
  r.statusCode = status;
  r.headers = std::move(headers);
  if (body) {
    r.bodySize = static_cast<std::int64_t>(body->kept().size());
    r.bodyBytes = body->total();
    r.isBodySaved = body->saved();
  }
  r.duration = std::chrono::steady_clock::now() - start;
  r.timestamp = now();
  return r;
}

}  // namespace wendrift::forwarding
