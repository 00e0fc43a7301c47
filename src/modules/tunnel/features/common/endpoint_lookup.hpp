#pragma once
// Finding a configured endpoint again by its public URL or its position.

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "configstore/records.hpp"

namespace wendrift::configstore {
class Store;
}

namespace wendrift::tunnel::features {

// Which endpoint a call names: by URL when one is given, else by position.
struct EndpointChoice {
  std::string url;
  std::string projectId;
  std::string serviceId;
  int index = 0;
};
// url, project_id, service_id and idx; absent members read as empty or 0.
EndpointChoice decodeEndpointChoice(const boost::json::object& o);

// Index of the service's first endpoint with that URL (any case), or -1.
int resolveEndpointIdx(const configstore::Store& store, const std::string& projectId, const std::string& serviceId,
                       std::string_view url);

// A copy of the endpoint at that position; fails with the store's "Project
// not found", "Service not found" or "Endpoint index out of range".
configstore::Endpoint lookupEndpoint(const configstore::Store& store, const std::string& projectId,
                                     const std::string& serviceId, int index);

}  // namespace wendrift::tunnel::features
