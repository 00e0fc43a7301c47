/*
 * Decodes which endpoint a call means and finds it in the store, either as a position by URL or as
 * a copy by position.
 */
#include "modules/tunnel/features/common/endpoint_lookup.hpp"

#include "base/params.hpp"
#include "base/strings.hpp"
#include "configstore/store.hpp"

namespace wendrift::tunnel::features {

EndpointChoice decodeEndpointChoice(const boost::json::object& o) {
  EndpointChoice c;
  // An empty url means that none was given, which tells the caller to go by the position instead.
  c.url = params::optionalString(o, "url").value_or("");
  c.projectId = params::optionalString(o, "project_id").value_or("");
  c.serviceId = params::optionalString(o, "service_id").value_or("");
  c.index = static_cast<int>(params::optionalInt(o, "idx").value_or(0));
  return c;
}

int resolveEndpointIdx(const configstore::Store& store, const std::string& projectId, const std::string& serviceId,
                       std::string_view url) {
  std::shared_ptr<const configstore::Service> service;
  try {
    service = store.getService(projectId, serviceId);
  } catch (const std::exception&) {
    return -1;  // the project or the service is gone
  }
  // Compared without regard to case; if two endpoints share a URL, the lower index is returned.
  for (std::size_t i = 0; i < service->endpoints.size(); ++i)
    if (equalFold(service->endpoints[i].url, url)) return static_cast<int>(i);
  return -1;
}

configstore::Endpoint lookupEndpoint(const configstore::Store& store, const std::string& projectId,
                                     const std::string& serviceId, int index) {
  auto service = store.getService(projectId, serviceId);
  // The sign is checked before the cast below, which would turn -1 into a huge index. With two
  // endpoints, 0 and 1 pass and 2 is refused.
  if (index < 0 || index >= static_cast<int>(service->endpoints.size()))
    throw Error(configstore::kErrEndpointIndexOutOfRange);
  return service->endpoints[static_cast<std::size_t>(index)];
}

}  // namespace wendrift::tunnel::features
