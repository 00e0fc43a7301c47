/*
 * Joins captured requests with their responses into summary rows, filters them and turns rows into
 * JSON. Requests drive the loop: each one looks up its response by id, becomes a Summary, and is
 * kept only if it passes the filter. A request without a response still gives a row, with status,
 * duration and response size left at 0.
 */
#include "inspectorexport/join.hpp"

#include <charconv>
#include <unordered_map>

#include "base/strings.hpp"
#include "base/time.hpp"

namespace wendrift::inspectorexport {

namespace bj = boost::json;

// Empty ids and a false replayed flag are left out, while a status of 0 is still written. Keys
// come out in insertion order, so reordering these lines changes the serialized text.
void tag_invoke(const bj::value_from_tag&, bj::value& jv, const Summary& s) {
  bj::object o;
  o["id"] = s.id;
  o["method"] = s.method;
  o["status"] = s.status;
  o["path"] = s.path;
  o["host"] = s.host;
  if (!s.projectId.empty()) o["project_id"] = s.projectId;
  if (!s.serviceId.empty()) o["service_id"] = s.serviceId;
  o["duration_ms"] = s.durationMs;
  o["req_bytes"] = s.reqBytes;
  o["resp_bytes"] = s.respBytes;
  if (s.replayed) o["replayed"] = true;
  o["time"] = s.time;
  jv = std::move(o);
}

namespace {

Summary summarize(const models::CapturedRequest& rq, const models::CapturedResponse* rs) {
  Summary s;
  s.id = rq.id;
  s.method = rq.method;
  // Without a '?', find returns npos and substr keeps the whole path; "/p?q=1" becomes "/p".
  s.path = rq.path.substr(0, rq.path.find('?'));
  s.host = rq.originalHost.empty() ? rq.host : rq.originalHost;
  s.projectId = rq.projectId;
  s.serviceId = rq.serviceId;
  s.reqBytes = rq.bodySize;
  s.replayed = rq.isReplayed;
  s.time = formatRFC3339(rq.timestamp);
  if (rs) {
    s.status = rs->statusCode;
    // duration_cast drops the fraction: 1999999 ns is reported as 1 ms.
    s.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(rs->duration).count();
    // bodyBytes takes precedence when positive; bodySize is the fallback.
    s.respBytes = rs->bodyBytes > 0 ? rs->bodyBytes : rs->bodySize;
  }
  return s;
}

}  // namespace

bool matchStatus(int status, std::string_view filter) {
  if (filter.empty()) return true;
  auto isX = [](char c) { return c == 'x' || c == 'X'; };
  // A class filter covers a range of one hundred: "4xx" accepts 400 to 499, and "0xx" accepts the
  // 0 of a request with no response.
  if (filter.size() == 3 && isX(filter[1]) && isX(filter[2])) {
    int d = static_cast<unsigned char>(filter[0] - 48);
    return status >= d * 100 && status < d * 100 + 100;
  }
  std::string_view digits = filter;
  // from_chars does not accept a leading '+', so it is removed first. The check below then refuses
  // "+-204", which would otherwise parse as a negative number.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  long long want = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
  // The whole text must be consumed, so "20x" and " 204" match nothing, and neither does a number
  // too large for long long.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (filter[0] == '+' && digits[0] == '-'))
    return false;
  return status == want;
}

// Host matches as a substring in any case, project must be identical, and method must match in
// full but in any case.
bool matchSummary(const Summary& row, const Filter& f) {
  if (!f.host.empty() && toLower(row.host).find(toLower(f.host)) == std::string::npos) return false;
  if (!f.project.empty() && row.projectId != f.project) return false;
  if (!f.method.empty() && !equalFold(row.method, f.method)) return false;
  return matchStatus(row.status, f.status);
}

std::vector<Summary> joinExchanges(const std::vector<models::CapturedRequest>& requests,
                                   const std::vector<models::CapturedResponse>& responses, const Filter& filter) {
  // Keys are views into the ids held by responses and values point at its elements, so the map is
  // valid only while that vector is unchanged.
  std::unordered_map<std::string_view, const models::CapturedResponse*> byRequest;
  for (auto& rs : responses) byRequest[rs.requestId] = &rs;
  std::vector<Summary> rows;
  for (auto& rq : requests) {
    auto it = byRequest.find(rq.id);
    Summary row = summarize(rq, it == byRequest.end() ? nullptr : it->second);
    if (!matchSummary(row, filter)) continue;
    rows.push_back(std::move(row));
    // Counted after filtering, so last limits matching rows, not requests examined.
    if (filter.last > 0 && static_cast<int>(rows.size()) >= filter.last) break;
  }
  return rows;
}

}  // namespace wendrift::inspectorexport
