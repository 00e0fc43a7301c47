#pragma once
// The export entry point: redaction, the response switch and the format.

#include <string_view>

#include "inspectorexport/exchange.hpp"

namespace wendrift::inspectorexport {

// format "markdown" (or empty), "curl", "http", "har" or "json", exact case;
// any other fails with "unknown format: %q".
Result render(std::string_view format, bool redact, bool includeResponse, std::string_view version, Exchange ex);

// A copy with the values of sensitive headers replaced by "[redacted]".
Headers redactHeaders(const Headers& headers);
Exchange redactExchange(Exchange ex);

}  // namespace wendrift::inspectorexport
