/*
 * Renders an exchange as a Markdown page: a line on its origin, the request with headers and body,
 * then the response or a line saying that none has arrived. Headers and bodies go into code fences
 * sized to their content. Each body writer reports whether it cut the text, and the two answers
 * combine into the result's truncated flag.
 */
#include "inspectorexport/render_helpers.hpp"
#include "inspectorexport/renderers.hpp"

namespace wendrift::inspectorexport {

namespace {

void writeMarkdownHeaders(std::string& out, const Headers& headers) {
  out += "### Headers\n\n";
  if (headers.empty()) {
    out += "_None._\n\n";
    return;
  }
  std::string lines;
  for (auto& [name, value] : headers) lines += name + ": " + value + "\n";
  // Fenced like bodies so a value holding backticks cannot close the block.
  std::string fence = codeFence(lines);
  out += fence + "http\n" + lines + fence + "\n\n";
}

// Returns true when the shown text was cut.
bool writeMarkdownBody(std::string& out, const Body& body) {
  if (!body.present) {
    out += "### Body\n\n_No body._\n\n";
    return false;
  }
  // The checks run from least to most known: no body, a body that was not saved, a binary one, and
  // last a text that can be shown.
  if (!body.saved) {
    out += "### Body\n\n_" + bodyNote("not captured", body) + "_\n\n";
    return false;
  }
  if (isBinaryKind(body.kind)) {
    out += "### Body\n\n_" + bodyNote("not shown", body) + "_\n\n";
    return false;
  }
  CappedText shown;
  // JSON is indented only if the indented form fits the limit whole. Otherwise the original text
  // is used and capped, so indentation alone never causes a cut.
  if (body.kind == "json") {
    std::string pretty = prettyJSON(body.text);
    shown = pretty.size() <= kMarkdownTextLimit ? CappedText{std::move(pretty), false}
                                                : capText(body.text, kMarkdownTextLimit);
  } else {
    shown = capText(body.text, kMarkdownTextLimit);
  }
  // The fence is computed from the text after capping, the text that really goes inside it.
  std::string fence = codeFence(shown.text);
  // The heading gives the recorded body size, which can differ from the length of the text shown.
  out += "### Body (" + body.kind + ", " + humanSize(body.size) + ")\n\n";
  out += fence + std::string(markdownLang(body.kind)) + "\n" + shown.text + "\n" + fence + "\n\n";
  if (shown.cut)
    out += "_Truncated to " + humanSize(kMarkdownTextLimit) + "; full body is " + humanSize(body.size) + "._\n\n";
  return shown.cut;
}

}  // namespace

Result renderMarkdown(const Exchange& ex) {
  const Request& rq = ex.request;
  std::string out = "> Captured as forwarded by Wendrift \u2192 " + rq.url;
  if (!rq.publicUrl.empty()) out += " \u00b7 original client URL: " + rq.publicUrl;
  out += "\n\n";
  out += "# " + rq.method + " " + rq.path + "\n\n";
  out += "## Request\n\n";
  out += "`" + rq.method + " " + rq.url + "`\n\n";
  // A replay gets its own label in place of the IP and time line; with neither a replay nor an IP,
  // both lines are absent.
  if (rq.replayed)
    out += "_Replayed request._\n\n";
  else if (!rq.ip.empty())
    out += "From IP " + rq.ip + " \u00b7 " + rq.timestamp + "\n\n";
  writeMarkdownHeaders(out, rq.headers);
  bool cut = writeMarkdownBody(out, rq.body);
  if (ex.response) {
    const Response& rs = *ex.response;
    out += "## Response \u2014 " + std::to_string(rs.statusCode) + " " + statusText(rs) + " \u00b7 " +
           std::to_string(rs.durationMs) + "ms\n\n";
    writeMarkdownHeaders(out, rs.headers);
    // Written before the || so that an earlier cut cannot skip the response body.
    cut = writeMarkdownBody(out, rs.body) || cut;
  } else {
    out += "## Response\n\n_No response captured yet (request in flight)._\n\n";
  }
  endWithOneNewline(out);
  return {std::move(out), resultFilename(ex.id, "md"), "text/markdown", false, cut};
}

}  // namespace wendrift::inspectorexport
