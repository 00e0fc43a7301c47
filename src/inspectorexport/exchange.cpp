/*
 * Converts an exchange to JSON through Boost.JSON's tag_invoke hook: value_from on an Exchange
 * reaches the overloads for its request and response, and these reach the one for Body. Several
 * fields are left out when empty or false, while others are written whatever they hold, so a
 * missing key carries meaning for the reader. Result is instead described by a member list and a
 * table of keys. Two helpers supply export file names and HTTP reason phrases.
 */
#include "inspectorexport/exchange.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/value_from.hpp>

#include "base/json_record.hpp"

namespace wendrift::inspectorexport {

namespace bj = boost::json;

namespace {

// Without headers the key is absent, not an empty value.
void putHeaders(bj::object& o, const Headers& h) {
  if (!h.empty()) o["headers"] = bj::value_from(h);
}

}  // namespace

// present, saved, kind and size are written even at their defaults, so that an empty body and one
// that was not captured stay distinguishable. An upload too large to keep gives present true,
// saved false and its full size, with no text key. The base64 field is not written at all.
void tag_invoke(const bj::value_from_tag&, bj::value& jv, const Body& b) {
  bj::object o;
  o["present"] = b.present;
  o["saved"] = b.saved;
  o["kind"] = b.kind;
  if (!b.mime.empty()) o["mime"] = b.mime;
  o["size"] = b.size;
  if (!b.text.empty()) o["text"] = b.text;
  if (b.truncated) o["truncated"] = true;
  if (!b.note.empty()) o["note"] = b.note;
  jv = std::move(o);
}

// Unlike ip, public_url and public_host are written even when empty; replayed appears only when
// true.
void tag_invoke(const bj::value_from_tag&, bj::value& jv, const Request& r) {
  bj::object o;
  o["method"] = r.method;
  o["url"] = r.url;
  o["public_url"] = r.publicUrl;
  o["public_host"] = r.publicHost;
  o["path"] = r.path;
  if (!r.ip.empty()) o["ip"] = r.ip;
  putHeaders(o, r.headers);
  o["body"] = bj::value_from(r.body);
  if (r.replayed) o["replayed"] = true;
  o["timestamp"] = r.timestamp;
  jv = std::move(o);
}

// The numbers are written even when 0, so a duration of 0 ms is still reported.
void tag_invoke(const bj::value_from_tag&, bj::value& jv, const Response& r) {
  bj::object o;
  o["status_code"] = r.statusCode;
  o["status_text"] = r.statusText;
  putHeaders(o, r.headers);
  o["body"] = bj::value_from(r.body);
  o["duration_ms"] = r.durationMs;
  o["timestamp"] = r.timestamp;
  jv = std::move(o);
}

// An exchange without a response has no response key, rather than a null one.
void tag_invoke(const bj::value_from_tag&, bj::value& jv, const Exchange& e) {
  bj::object o;
  o["id"] = e.id;
  if (!e.projectId.empty()) o["project_id"] = e.projectId;
  if (!e.serviceId.empty()) o["service_id"] = e.serviceId;
  o["endpoint_idx"] = e.endpointIdx;
  o["request"] = bj::value_from(e.request);
  if (e.response) o["response"] = bj::value_from(*e.response);
  jv = std::move(o);
}

// The names here are the struct's members as Boost.Describe sees them, and the table below pairs
// each with its JSON key. Both hold the same five names, so a renamed member has to change in
// both.
BOOST_DESCRIBE_STRUCT(Result, (), (content, filename, mime, redacted, truncated))
constexpr auto recordFields(const Result*) {
  return record::table("Result", {{"content", "content"},
                                  {"filename", "filename"},
                                  {"mime", "mime"},
                                  {"redacted", "redacted"},
                                  {"truncated", "truncated"}});
}

WD_JSON_RECORD_DEFINE(Result)

std::string resultFilename(std::string_view id, std::string_view extension) {
  // substr stops at the end of a shorter id, so "abc123" with "sh" gives "wendrift-abc123.sh",
  // while "3f2a9c0d4b1e8f7a" is cut to "3f2a9c0d4b1e". Only the first 12 characters count: ids
  // that share them get the same file name.
  std::string stem = id.empty() ? std::string("exchange") : std::string(id.substr(0, 12));
  return "wendrift-" + stem + "." + std::string(extension);
}

// The views point at string literals, so they stay valid for the whole run and callers may keep
// them.
std::string_view httpStatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    // The phrases for 413, 414, 416 and 422 are older wordings than those of the current HTTP
    // standard.
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    // 499 is not a registered HTTP status, so a list rebuilt from the registry would lose it.
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Gaps in the list such as 306 end here too, as do 0 and negative codes.
    default: return "";
  }
}

}  // namespace wendrift::inspectorexport
