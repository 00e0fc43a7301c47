/*
 * Turns the stored projects into the set of tunnels that should exist, and answers small questions
 * about single endpoints. buildDesired() walks every project, service and endpoint and keys each
 * result by tunnelKey(), with a stamp for spotting changes. The look-ups go through findService(),
 * which turns a removed project or service into null, so they answer false instead of throwing.
 * Nothing is cached: each call reads the store afresh.
 */
#include "modules/tunnel/engine/desired.hpp"

#include "base/strings.hpp"
#include "configstore/store.hpp"

namespace wendrift::tunnel::engine {

namespace {

bool isWendrift(const configstore::Endpoint& e) { return e.type() == configstore::kTypeTunnelWendrift; }

}  // namespace

// An endpoint without a URL is known by its position: the first one of service "web" in project
// "demo" gets "_new/demo/web/0". Its key changes once it has a URL.
std::string tunnelKey(const EndpointRef& ref, std::string_view url) {
  if (!url.empty()) return toLower(url);
  return "_new/" + ref.projectId + "/" + ref.serviceId + "/" + std::to_string(ref.index);
}

std::string protocolOf(const configstore::Endpoint& e) { return e.protocol.empty() ? "http" : e.protocol; }

// Only the URL is lower-cased: "Site.Edge.Test", "http" and an empty scheme give
// "site.edge.test|http|".
std::string configStamp(std::string_view url, std::string_view protocol, std::string_view frontendScheme) {
  return toLower(url) + "|" + std::string(protocol) + "|" + std::string(frontendScheme);
}

// Goes through protocolOf(), so writing "http" where the protocol was empty leaves the stamp
// unchanged.
std::string endpointConfigStamp(const configstore::Endpoint& e) {
  return configStamp(e.url, protocolOf(e), e.frontendScheme());
}

std::map<std::string, DesiredTunnel> buildDesired(const configstore::Store& store) {
  std::map<std::string, DesiredTunnel> out;
  for (const auto& [projectId, loaded] : store.getProjects()) {
    for (const auto& [serviceId, service] : loaded->project.services) {
      for (std::size_t i = 0; i < service.endpoints.size(); ++i) {
        const auto& e = service.endpoints[i];
        // A missing enabled counts as on. Skipped endpoints still use up their index, so ref.index
        // is the position in the full list.
        if (!isWendrift(e) || !e.enabled.value_or(true)) continue;
        DesiredTunnel d;
        d.ref = EndpointRef{projectId, serviceId, static_cast<int>(i)};
        d.tunnelURL = e.url;
        d.subdomainHint = sanitizeSubdomainHint(loaded->project.name, serviceId);
        d.localTarget = service.target;
        d.protocol = protocolOf(e);
        d.frontendScheme = std::string(e.frontendScheme());
        d.configStamp = endpointConfigStamp(e);
        // Endpoints whose URLs differ only in case share a key, and the one visited last wins.
        out[tunnelKey(d.ref, e.url)] = std::move(d);
      }
    }
  }
  return out;
}

std::map<std::string, std::string> configuredTunnelURLs(const configstore::Store& store) {
  std::map<std::string, std::string> out;
  for (const auto& [projectId, loaded] : store.getProjects())
    for (const auto& [serviceId, service] : loaded->project.services)
      for (const auto& e : service.endpoints)
        if (isWendrift(e) && !e.url.empty()) out[toLower(e.url)] = e.url;
  return out;
}

std::shared_ptr<const configstore::Service> findService(const configstore::Store& store, const std::string& projectId,
                                                       const std::string& serviceId) {
  try {
    return store.getService(projectId, serviceId);
  } catch (const Error& e) {
    // Only these two errors mean "gone"; others are rethrown so that a store failure is not
    // mistaken for a removal.
    if (is(e, configstore::kErrProjectNotFound) || is(e, configstore::kErrServiceNotFound)) return nullptr;
    throw;
  }
}

bool endpointHolds(const configstore::Store& store, const EndpointRef& ref, std::string_view url) {
  auto service = findService(store, ref.projectId, ref.serviceId);
  if (!service || ref.index < 0 || ref.index >= static_cast<int>(service->endpoints.size())) return false;
  // A valid index is not enough: removing an earlier endpoint shifts the later ones, so the URL
  // confirms it is still the same one.
  return equalFold(service->endpoints[static_cast<std::size_t>(ref.index)].url, url);
}

bool isDisabledInStore(const configstore::Store& store, const std::string& projectId, const std::string& serviceId,
                       std::string_view url) {
  auto service = findService(store, projectId, serviceId);
  if (!service) return false;
  for (const auto& e : service->endpoints)
    if (equalFold(e.url, url)) return e.enabled.has_value() && !*e.enabled;
  return false;
}

// Avoids repeating the project name: "demo" with "web" gives "demo-web", while "demo" with "demo"
// or "demo-api" gives "demo" or "demo-api".
std::string sanitizeSubdomainHint(std::string_view projectName, std::string_view serviceId) {
  std::string p = sanitizeSubdomainPart(projectName);
  std::string s = sanitizeSubdomainPart(serviceId);
  std::string hint;
  if (p.empty())
    hint = s;
  else if (s.empty() || s == p)
    hint = p;
  else if (hasPrefix(s, p + "-"))
    hint = s;
  else
    hint = p + "-" + s;
  if (hint.empty()) return "tunnel";
  // A DNS label holds at most 63 characters and may not end in a hyphen, so hyphens exposed by the
  // cut are trimmed as well.
  if (hint.size() >= 64) {
    hint.resize(63);
    while (!hint.empty() && hint.back() == '-') hint.pop_back();
  }
  return hint;
}

}  // namespace wendrift::tunnel::engine
