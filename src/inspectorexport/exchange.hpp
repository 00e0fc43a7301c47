#pragma once
// One exchange prepared once for every export format, and the rendered
// document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/conversion.hpp>
#include <boost/json/value.hpp>

#include "models/captured.hpp"

namespace wendrift::inspectorexport {

using models::Headers;

struct Body {
  bool present = false;  // false only for an empty body
  bool saved = false;    // the bytes are at hand
  std::string kind;      // "empty", "json", "text", "image", "binary" or empty
  std::string mime;
  std::int64_t size = 0;
  std::string text;    // for the kinds "json" and "text"
  std::string base64;  // for "image" and "binary" in HAR exports; never in JSON
  bool truncated = false;
  std::string note;

  bool operator==(const Body&) const = default;
};

struct Request {
  std::string method;
  std::string url;
  std::string publicUrl;
  std::string publicHost;
  std::string path;
  std::string ip;
  Headers headers;
  Body body;
  bool replayed = false;
  std::string timestamp;

  bool operator==(const Request&) const = default;
};

struct Response {
  int statusCode = 0;
  std::string statusText;
  Headers headers;
  Body body;
  std::int64_t durationMs = 0;
  std::string timestamp;

  bool operator==(const Response&) const = default;
};

struct Exchange {
  std::string id;
  std::string projectId;
  std::string serviceId;
  int endpointIdx = 0;
  Request request;
  std::optional<Response> response;

  bool operator==(const Exchange&) const = default;
};

struct Result {
  std::string content;
  std::string filename;
  std::string mime;
  bool redacted = false;
  bool truncated = false;

  bool operator==(const Result&) const = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Body& b);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Request& r);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Response& r);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Exchange& e);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Result& r);
Result tag_invoke(const boost::json::value_to_tag<Result>&, const boost::json::value& jv);

// "wendrift-" + the first 12 characters of the id ("exchange" when empty)
// + "." + extension.
std::string resultFilename(std::string_view id, std::string_view extension);

// The reason phrase of a status code; "Client Closed Request" for 499 and
// empty for a code without one.
std::string_view httpStatusText(int code);

}  // namespace wendrift::inspectorexport
