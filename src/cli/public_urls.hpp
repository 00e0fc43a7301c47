#pragma once
// The public URLs of the daemon's configuration, as the access commands
// and tunnel rm read them from config.show.

#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "configstore/records.hpp"

namespace wendrift::cli {

struct ConfiguredEndpoint {
  std::string projectId, serviceId;
  configstore::Endpoint endpoint;
};

// Every endpoint with a URL, in configuration order; a failed call or a view
// that does not decode ends the command through fatal.
std::vector<ConfiguredEndpoint> configuredEndpoints(client::Client& c);

// Those of provider "wendrift" only.
std::vector<configstore::Endpoint> publicEndpoints(client::Client& c);

}  // namespace wendrift::cli
