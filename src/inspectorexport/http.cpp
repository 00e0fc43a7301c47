/*
 * Renders an exchange as raw HTTP/1.1 text: request line, Host, the other headers, a blank line
 * and the body, then the response in the same shape if there is one. Text bodies are capped, while
 * uncaptured and binary bodies become a "# " note line. Whether either body was cut is carried
 * back in the result.
 */
#include <algorithm>

#include <boost/url/parse.hpp>

#include "base/strings.hpp"
#include "inspectorexport/render_helpers.hpp"
#include "inspectorexport/renderers.hpp"

namespace wendrift::inspectorexport {

namespace {

bool isHost(std::string_view name) { return toLower(name) == "host"; }

std::string hostOf(const Request& rq) {
  auto it = std::find_if(rq.headers.begin(), rq.headers.end(), [](auto& h) { return isHost(h.first); });
  if (it != rq.headers.end() && !it->second.empty()) return it->second;
  auto url = boost::urls::parse_uri_reference(rq.url);
  if (!url) return "";
  return std::string(url->encoded_host_and_port());
}

// Returns true when the body text was cut.
bool writeHTTPBody(std::string& out, const Body& body) {
  if (!body.present) return false;
  if (!body.saved) {
    out += "# " + bodyNote("not captured", body) + "\n";
    return false;
  }
  if (isBinaryKind(body.kind)) {
    out += "# " + bodyNote("not included", body) + "\n";
    return false;
  }
  auto shown = capText(body.text, kBodyTextLimit);
  out += shown.text + "\n";
  if (shown.cut)
    out += "# body truncated to " + humanSize(kBodyTextLimit) + " (full " + humanSize(body.size) + ")\n";
  return shown.cut;
}

}  // namespace

Result renderHTTP(const Exchange& ex) {
  const Request& rq = ex.request;
  std::string out;
  if (!rq.publicUrl.empty()) out += "# forwarded to " + rq.url + " \u00b7 original client URL: " + rq.publicUrl + "\n";
  out += rq.method + " " + (rq.path.empty() ? std::string("/") : rq.path) + " HTTP/1.1\n";
  if (auto host = hostOf(rq); !host.empty()) out += "Host: " + host + "\n";
  // Host was already written first, so it is skipped here to keep it from appearing twice.
  for (auto& [name, value] : rq.headers)
    if (!isHost(name)) out += name + ": " + value + "\n";
  out += "\n";
  bool cut = writeHTTPBody(out, rq.body);
  if (ex.response) {
    const Response& rs = *ex.response;
    out += "\nHTTP/1.1 " + std::to_string(rs.statusCode) + " " + statusText(rs) + "\n";
    for (auto& [name, value] : rs.headers) out += name + ": " + value + "\n";
    out += "\n";
    // The call stands left of || so that the response body is written even when the request body
    // was already cut.
    cut = writeHTTPBody(out, rs.body) || cut;
  }
  endWithOneNewline(out);
  return {std::move(out), resultFilename(ex.id, "http"), "text/plain", false, cut};
}

}  // namespace wendrift::inspectorexport
