#pragma once
// The five export formats. Each takes an exchange already redacted and with
// the response dropped when the caller asked so.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "inspectorexport/exchange.hpp"

namespace wendrift::inspectorexport {

Result renderMarkdown(const Exchange& ex);
// The request only, as a command that sends it again.
Result renderCurl(const Exchange& ex);
Result renderHTTP(const Exchange& ex);
Result renderHAR(const Exchange& ex, std::string_view version);
// Throws Error when the writer fails.
Result renderJSON(const Exchange& ex);

// Two-space indented JSON without HTML escaping and without a final line
// feed. Throws Error for a value with no JSON form.
std::string marshalIndentNoEscape(const boost::json::value& v);

}  // namespace wendrift::inspectorexport
