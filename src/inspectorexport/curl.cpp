#include "base/strings.hpp"
#include "inspectorexport/render_helpers.hpp"
#include "inspectorexport/renderers.hpp"

namespace wendrift::inspectorexport {

namespace {

// curl frames the body it sends itself; a captured length would not match
// a body that was cut or decoded.
bool isFramingHeader(std::string_view name) {
  std::string lower = toLower(name);
  return lower == "content-length" || lower == "transfer-encoding";
}

}  // namespace

Result renderCurl(const Exchange& ex) {
  const Request& rq = ex.request;
  // Comment lines lose their line breaks and the method is quoted, so that
  // no captured text runs as a command when the export is pasted.
  std::string out = "# " + oneLine(rq.method) + " " + oneLine(rq.url) + "\n";
  if (!rq.publicUrl.empty()) out += "# original client URL: " + oneLine(rq.publicUrl) + "\n";
  out += "curl -X " + shellQuote(rq.method) + " " + shellQuote(rq.url);
  for (auto& [name, value] : rq.headers) {
    if (isFramingHeader(name)) continue;
    out += " \\\n  -H " + shellQuote(name + ": " + value);
  }
  bool cut = false;
  const Body& body = rq.body;
  if (body.present) {
    if (!body.saved) {
      out += " \\\n  # " + oneLine(bodyNote("not captured", body));
    } else if (isBinaryKind(body.kind)) {
      out += " \\\n  # " + oneLine(bodyNote("not included", body));
    } else {
      auto data = capText(body.text, kBodyTextLimit);
      cut = data.cut;
      out += " \\\n  --data-raw " + shellQuote(data.text);
      if (cut)
        out += " \\\n  # body truncated to " + humanSize(kBodyTextLimit) + " (full " + humanSize(body.size) + ")";
    }
  }
  out += "\n";
  return {std::move(out), resultFilename(ex.id, "sh"), "text/plain", false, cut};
}

}  // namespace wendrift::inspectorexport
