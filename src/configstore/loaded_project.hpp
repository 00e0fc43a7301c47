#pragma once
// A project as the store holds it, and what the tunnel forwarder needs to
// serve one endpoint.

#include <string>
#include <vector>

#include <boost/json/conversion.hpp>
#include <boost/json/value.hpp>

#include "configstore/records.hpp"

namespace wendrift::configstore {

struct LoadedProject {
  std::string id;
  std::string filePath;
  bool external = false;
  bool ephemeral = false;  // read from a file whose id begins with _quick_
  Project project;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const LoadedProject& v);
// The form the daemon's listings give back; a member of the wrong type throws.
LoadedProject tag_invoke(boost::json::value_to_tag<LoadedProject>, const boost::json::value& jv);

struct EndpointConfig {
  std::string projectId;
  std::string serviceId;
  int endpointIdx = 0;
  std::string target;
  std::vector<HeaderEntry> headers;
  std::vector<BasicAuth> basicAuth;
  bool proxied = true;
  bool inspect = true;
};

// A match of FindEndpointByURL.
struct FoundEndpoint {
  std::string projectId;
  std::string serviceId;
  int index = 0;
  Endpoint endpoint;
};

}  // namespace wendrift::configstore
