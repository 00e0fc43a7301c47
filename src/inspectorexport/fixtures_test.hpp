#pragma once
// Exchanges as the export method builds them, shared by the exporter tests.

#include <string>
#include <utility>
#include <vector>

#include "inspectorexport/exchange.hpp"

namespace wendrift::inspectorexport::fixtures {

// A JSON POST whose gzip response decoded to JSON; sensitive headers on both
// sides, a query with a repeated name and an escaped space.
inline Exchange gzipJson() {
  Exchange ex;
  ex.id = "3f2a9c0d4b1e8f7a6c5d4e3f2a1b0c9d";
  ex.projectId = "proj_1";
  ex.serviceId = "svc_api";
  ex.endpointIdx = 1;
  Request& rq = ex.request;
  rq.method = "POST";
  rq.url = "http://localhost:3000/api/items?tag=b%20c&page=2&tag=a+d";
  rq.publicHost = "shop.example.test";
  rq.publicUrl = "https://shop.example.test/api/items?tag=b%20c&page=2&tag=a+d";
  rq.path = "/api/items?tag=b%20c&page=2&tag=a+d";
  rq.ip = "203.0.113.7";
  rq.headers = {{"accept", "application/json"},
                {"authorization", "Bearer secret-token"},
                {"content-length", "40"},
                {"content-type", "application/json"},
                {"host", "localhost:3000"},
                {"x-forwarded-proto", "https"}};
  rq.body = {true, true, "json", "application/json", 40, R"({"name":"<b>&amp;","qty":1.50,"tags":[]})", "", false, ""};
  rq.body.size = static_cast<std::int64_t>(rq.body.text.size());
  rq.timestamp = "2026-03-01T12:00:00Z";
  Response rs;
  rs.statusCode = 201;
  rs.statusText = "Created";
  rs.headers = {{"content-encoding", "gzip"},
                {"content-type", "application/json; charset=utf-8"},
                {"set-cookie", "sid=abc; HttpOnly"}};
  rs.body = {true, true, "json", "application/json", 30, "{\"id\":7,\"ok\":true,\"note\":null}", "", false, ""};
  rs.body.size = static_cast<std::int64_t>(rs.body.text.size());
  rs.durationMs = 12;
  rs.timestamp = "2026-03-01T12:00:01Z";
  ex.response = rs;
  return ex;
}

// A replayed upload whose request body was too large to keep, answered with
// an octet stream (base64 present as for a HAR export).
inline Exchange binary() {
  Exchange ex;
  ex.id = "abc123";
  Request& rq = ex.request;
  rq.method = "PUT";
  rq.url = "http://127.0.0.1:8080/files/blob.bin";
  rq.path = "/files/blob.bin";
  rq.ip = "127.0.0.1";
  rq.headers = {{"content-type", "application/octet-stream"}, {"host", "127.0.0.1:8080"}};
  rq.body = {true, false, "", "", 12582912, "", "", true, "12.0 MB not captured (exceeds 10.0 MB cap)"};
  rq.replayed = true;
  rq.timestamp = "2026-03-01T12:05:00+01:00";
  Response rs;
  rs.statusCode = 200;
  rs.statusText = "OK";
  rs.headers = {{"content-type", "application/octet-stream"}};
  rs.body = {true, true, "binary", "application/octet-stream", 6, "", "AAECAwT/", false, "binary body (6 bytes)"};
  rs.durationMs = 3;
  rs.timestamp = "2026-03-01T12:05:00+01:00";
  ex.response = rs;
  return ex;
}

// A text request body one byte over the 1 MiB cut whose last character is a
// three-byte one, and a text response exactly at the 64 KiB Markdown cut.
inline Exchange atLimit() {
  Exchange ex;
  ex.id = "0123456789abcdef0123456789abcdef";
  Request& rq = ex.request;
  rq.method = "POST";
  rq.url = "http://localhost:5173/log";
  rq.path = "/log";
  rq.headers = {{"content-type", "text/plain; charset=utf-8"}, {"x-note", "```fence``` inside"}};
  std::string big(1048574, 'a');
  big += "\u20ac";
  rq.body = {true, true, "text", "text/plain", static_cast<std::int64_t>(big.size()), big, "", false, ""};
  rq.timestamp = "2026-03-01T12:10:00Z";
  Response rs;
  rs.statusCode = 499;
  rs.statusText = "Client Closed Request";
  rs.headers = {{"content-type", "text/plain"}};
  std::string page(65536, 'b');
  page.replace(100, 5, "`````");
  rs.body = {true, true, "text", "text/plain", 65536, page, "", false, ""};
  rs.durationMs = 1;
  rs.timestamp = "2026-03-01T12:10:01Z";
  ex.response = rs;
  return ex;
}

// A request still in flight: no headers, no body, no path.
inline Exchange noResponse() {
  Exchange ex;
  ex.id = "";
  Request& rq = ex.request;
  rq.method = "GET";
  rq.url = "http://localhost:8000";
  rq.ip = "[::1]";
  rq.body = {false, false, "empty", "", 0, "", "", false, ""};
  rq.timestamp = "2026-03-01T12:15:00Z";
  return ex;
}

inline std::vector<std::pair<std::string, Exchange>> all() {
  return {{"gzip_json", gzipJson()}, {"binary", binary()}, {"at_limit", atLimit()}, {"no_response", noResponse()}};
}

}  // namespace wendrift::inspectorexport::fixtures
