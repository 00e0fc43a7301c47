#pragma once
// What the configuration asks of the tunnel engine: one desired tunnel per
// enabled endpoint of provider wendrift, and the small look-ups the
// reconciler and its neighbours share.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "configstore/records.hpp"
#include "modules/tunnel/features/common/endpoint_lookup.hpp"
#include "modules/tunnel/features/common/subdomain_part.hpp"
#include "modules/tunnel/forwarder/forwarder.hpp"

namespace wendrift::configstore {
class Store;
}

namespace wendrift::tunnel::engine {

using forwarder::EndpointRef;

struct DesiredTunnel {
  EndpointRef ref;
  std::string tunnelURL;  // as written; may be empty
  std::string subdomainHint;
  std::string localTarget;  // the service target URL as configured
  std::string protocol;
  std::string frontendScheme;
  std::string configStamp;
};

// The endpoint's URL in lower case, or "_new/<project>/<service>/<idx>"
// while the backend has not named it.
std::string tunnelKey(const EndpointRef& ref, std::string_view url);

std::map<std::string, DesiredTunnel> buildDesired(const configstore::Store& store);
// Lower-cased URL -> URL of every wendrift endpoint with a URL, on or off.
std::map<std::string, std::string> configuredTunnelURLs(const configstore::Store& store);

// "<url lower>|<protocol>|<frontend scheme>": a change re-registers.
std::string configStamp(std::string_view url, std::string_view protocol, std::string_view frontendScheme);
std::string endpointConfigStamp(const configstore::Endpoint& e);
std::string protocolOf(const configstore::Endpoint& e);

using features::resolveEndpointIdx;
// The service, or null once it or its project has been removed.
std::shared_ptr<const configstore::Service> findService(const configstore::Store& store, const std::string& projectId,
                                                       const std::string& serviceId);
// True while the endpoint at ref exists and holds that URL (any case).
bool endpointHolds(const configstore::Store& store, const EndpointRef& ref, std::string_view url);
// True only for an endpoint with that URL whose enabled is present and false.
bool isDisabledInStore(const configstore::Store& store, const std::string& projectId, const std::string& serviceId,
                       std::string_view url);

using features::sanitizeSubdomainPart;
std::string sanitizeSubdomainHint(std::string_view projectName, std::string_view serviceId);

}  // namespace wendrift::tunnel::engine
