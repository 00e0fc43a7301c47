/*
 * Exports an exchange as indented JSON. Body texts over the limit are cut on a private copy, since
 * capping rewrites the body in place and the caller's exchange has to stay whole.
 */
#include <boost/json/value_from.hpp>

#include "base/json.hpp"
#include "inspectorexport/render_helpers.hpp"
#include "inspectorexport/renderers.hpp"

namespace wendrift::inspectorexport {

namespace {

bool capBodyText(Body& body) {
  if (body.text.size() <= kBodyTextLimit) return false;
  body.text = capText(body.text, kBodyTextLimit).text;
  body.truncated = true;
  return true;
}

}  // namespace

// HTML escaping is off so that characters such as < and & stay readable in the export.
std::string marshalIndentNoEscape(const boost::json::value& v) {
  return *json::indent(json::write(v, {.escapeHTML = false}), "", "  ");
}

Result renderJSON(const Exchange& ex) {
  Exchange copy = ex;
  bool cut = capBodyText(copy.request.body);
  // The cap runs before the ||, so the response is shortened even when the request was cut
  // already.
  if (copy.response) cut = capBodyText(copy.response->body) || cut;
  std::string text = marshalIndentNoEscape(boost::json::value_from(copy));
  return {text + "\n", resultFilename(ex.id, "json"), "application/json", false, cut};
}

}  // namespace wendrift::inspectorexport
