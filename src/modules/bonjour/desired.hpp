#pragma once
// What the module should announce, read from the store: the exact .local
// names, the wildcard groups, and how each endpoint is announced.

#include <map>
#include <string>
#include <vector>

#include "configstore/records.hpp"
#include "modules/bonjour/endpoint_ref.hpp"
#include "modules/bonjour/wildcard.hpp"

namespace wendrift::configstore {
class Store;
}

namespace wendrift::modules::bonjour {

struct DesiredName {
  EndpointRef ref;
  std::string domain;  // the lower-cased URL, also the key
  std::string stamp;   // what the announcement depends on
};

// Keyed by the lower-cased URL; of several endpoints with one URL, one wins.
std::map<std::string, DesiredName> buildDesired(const configstore::Store& store);
std::vector<WildcardEntry> buildWildcardEntries(const configstore::Store& store);

// How one endpoint is announced.
struct AnnouncePlan {
  std::string instance;  // the domain without ".local"; also the host label
  std::string type;      // "_http._tcp" or "_tcp._tcp"
  int port = 0;
  // An unproxied target on another host: announced with its addresses.
  std::string targetHost;
};
AnnouncePlan planAnnouncement(const std::string& domain, const configstore::Service& service,
                              const configstore::Endpoint& endpoint, const configstore::DaemonConfig& cfg);

// The listener port for the endpoint's scheme.
int proxyPort(const configstore::Endpoint& endpoint, const configstore::DaemonConfig& cfg);
std::string configStamp(const configstore::Service& service, const configstore::Endpoint& endpoint,
                        const configstore::DaemonConfig& cfg);
// Empty when the service or the index does not exist.
std::string endpointConfigStamp(const configstore::Store& store, const EndpointRef& ref);

}  // namespace wendrift::modules::bonjour
