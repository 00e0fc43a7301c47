/*
 * Prepares an exchange for export and passes it to the renderer of the requested format. Redaction
 * and removal of the response happen first, on the function's own copy, so the renderers receive
 * an exchange already prepared.
 */
#include "inspectorexport/render.hpp"

#include <algorithm>
#include <array>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "inspectorexport/renderers.hpp"

namespace wendrift::inspectorexport {

namespace {

// Entries must be lower case, because isSensitive lowers only the name it is given. Names are
// compared whole, so "authorization-extra" is not matched.
constexpr std::array<std::string_view, 11> kRedactHeaders = {
    "authorization", "proxy-authorization", "cookie",         "set-cookie",   "x-api-key",   "api-key",
    "x-auth-token",  "x-amz-security-token", "x-goog-api-key", "x-csrf-token", "x-xsrf-token"};

bool isSensitive(std::string_view name) {
  std::string lower = toLower(name);
  return std::find(kRedactHeaders.begin(), kRedactHeaders.end(), lower) != kRedactHeaders.end();
}

}  // namespace

Headers redactHeaders(const Headers& headers) {
  Headers out = headers;
  for (auto& [name, value] : out)
    if (isSensitive(name)) value = "[redacted]";
  return out;
}

Exchange redactExchange(Exchange ex) {
  ex.request.headers = redactHeaders(ex.request.headers);
  if (ex.response) ex.response->headers = redactHeaders(ex.response->headers);
  return ex;
}

Result render(std::string_view format, bool redact, bool includeResponse, std::string_view version, Exchange ex) {
  if (redact) ex = redactExchange(std::move(ex));
  // After this reset a renderer cannot tell a response left out on request from one that never
  // came.
  if (!includeResponse) ex.response.reset();
  Result result;
  if (format == "har")
    result = renderHAR(ex, version);
  else if (format == "curl")
    result = renderCurl(ex);
  else if (format == "http")
    result = renderHTTP(ex);
  else if (format == "json")
    result = renderJSON(ex);
  else if (format == "markdown" || format.empty())
    result = renderMarkdown(ex);
  else
    throw Error("unknown format: " + goQuote(format));
  // Records that redaction was asked for, even if no header matched the list.
  result.redacted = redact;
  return result;
}

}  // namespace wendrift::inspectorexport
