/*
 * Gives modules shared wording for their errors and plain status answers, and decodes the params
 * that name one endpoint.
 */
#include "modules/module.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/params.hpp"

namespace wendrift::modules {

std::string unknownMethodMessage(std::string_view method) { return fmt::format("Unknown method: {}", method); }

void throwUnknownMethod(std::string_view method) { throw Error(unknownMethodMessage(method)); }

void throwInvalidParams(const std::exception& cause) { throw Error::wrap("Invalid params", cause); }

boost::json::value statusAnswer(std::string_view status) { return boost::json::object{{"status", status}}; }

EndpointParams decodeEndpointParams(const std::string& raw) {
  EndpointParams out;
  // Whatever the decoding or a field lookup throws leaves as one "Invalid params" error that keeps
  // the cause's text. throwInvalidParams does not return, so out is handed back only after a full
  // decode.
  try {
    auto p = params::decodeObject(raw);
    out.projectId = params::optionalString(p, "project_id").value_or("");
    out.serviceId = params::optionalString(p, "service_id").value_or("");
    out.index = static_cast<int>(params::optionalInt(p, "endpoint_idx").value_or(0));
  } catch (const std::exception& e) {
    throwInvalidParams(e);
  }
  return out;
}

}  // namespace wendrift::modules
