#pragma once
// Finding a configured endpoint again by its public URL or its position.

#include <string>
#include <string_view>

#include "configstore/records.hpp"

namespace wendrift::configstore {
class Store;
}

namespace wendrift::tunnel::features {

// Index of the service's first endpoint with that URL (any case), or -1.
int resolveEndpointIdx(const configstore::Store& store, const std::string& projectId, const std::string& serviceId,
                       std::string_view url);

// A copy of the endpoint at that position; fails with the store's "Project
// not found", "Service not found" or "Endpoint index out of range".
configstore::Endpoint lookupEndpoint(const configstore::Store& store, const std::string& projectId,
                                     const std::string& serviceId, int index);

}  // namespace wendrift::tunnel::features
