/*
 * Turns the store's projects into what should be published over Bonjour. One walk over the
 * endpoints feeds two builders, which split the enabled local ones into exact .local names and
 * wildcard groups. An exact name carries a stamp made from its endpoint's settings, and
 * endpointConfigStamp can rebuild that stamp later from the reference alone, so the two can be
 * compared. planAnnouncement works on a single endpoint and settles its service type, port and
 * host.
 */
#include "modules/bonjour/desired.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "configstore/store.hpp"

namespace wendrift::modules::bonjour {

namespace cs = wendrift::configstore;

namespace {

bool announcedLocally(const cs::Endpoint& e) { return e.type() == cs::kTypeLocal && cs::isEnabled(e.enabled); }

bool isWildcard(std::string_view lowerURL) { return hasPrefix(lowerURL, "*."); }

template <class F>
void eachEndpoint(const cs::Store& store, F&& f) {
  for (const auto& [projectId, p] : store.getProjects())
    for (const auto& [serviceId, svc] : p->project.services)
      for (std::size_t i = 0; i < svc.endpoints.size(); ++i)
        f(EndpointRef{projectId, serviceId, static_cast<int>(i)}, svc, svc.endpoints[i]);
}

}  // namespace

int proxyPort(const cs::Endpoint& endpoint, const cs::DaemonConfig& cfg) {
  // A missing listener and a listener with port 0 both fall back to the scheme's standard port.
  if (endpoint.scheme == "https") return cfg.proxyHttps && cfg.proxyHttps->port != 0 ? static_cast<int>(cfg.proxyHttps->port) : 443;
  return cfg.proxyHttp && cfg.proxyHttp->port != 0 ? static_cast<int>(cfg.proxyHttp->port) : 80;
}

std::string configStamp(const cs::Service& service, const cs::Endpoint& endpoint, const cs::DaemonConfig& cfg) {
  // A proxied stamp leaves the target out: moving the service from port 3000 to 4000 changes
  // nothing that clients see.
  if (!cs::isProxied(endpoint, service.target))
    return fmt::format("{}|{}|{}|noproxy", endpoint.url, endpoint.scheme, service.target);
  return fmt::format("{}|{}|{}", endpoint.url, endpoint.scheme, proxyPort(endpoint, cfg));
}

std::string endpointConfigStamp(const cs::Store& store, const EndpointRef& ref) {
  std::shared_ptr<const cs::Service> svc;
  try {
    svc = store.getService(ref.projectId, ref.serviceId);
  } catch (const std::exception&) {
    return "";
  }
  // A stored reference can outlive a shortened list, so the index is checked before the cast to an
  // unsigned type.
  if (ref.index < 0 || ref.index >= static_cast<int>(svc->endpoints.size())) return "";
  return configStamp(*svc, svc->endpoints[static_cast<std::size_t>(ref.index)], *store.getDaemonConfig());
}

std::map<std::string, DesiredName> buildDesired(const cs::Store& store) {
  std::map<std::string, DesiredName> out;
  auto cfg = store.getDaemonConfig();
  eachEndpoint(store, [&](const EndpointRef& ref, const cs::Service& svc, const cs::Endpoint& e) {
    if (!announcedLocally(e) || e.url.empty()) return;
    auto key = toLower(e.url);
    // "*.wild.local" also ends in ".local", so wildcards need their own test to stay out.
    if (!hasSuffix(key, ".local") || isWildcard(key)) return;
    // Assignment overwrites, so of "Shop.Local" and "shop.local" the endpoint walked last wins.
    out[key] = {ref, key, configStamp(svc, e, *cfg)};
  });
  return out;
}

std::vector<WildcardEntry> buildWildcardEntries(const cs::Store& store) {
  std::vector<WildcardEntry> out;
  eachEndpoint(store, [&](const EndpointRef& ref, const cs::Service&, const cs::Endpoint& e) {
    if (!announcedLocally(e)) return;
    auto url = toLower(e.url);
    if (!isWildcard(url) || !hasSuffix(url, ".local")) return;
    out.push_back({url.substr(2), ref});
  });
  return out;
}

AnnouncePlan planAnnouncement(const std::string& domain, const cs::Service& service, const cs::Endpoint& endpoint,
                              const cs::DaemonConfig& cfg) {
  AnnouncePlan plan;
  plan.instance = hasSuffix(domain, ".local") ? domain.substr(0, domain.size() - 6) : domain;
  plan.type = "_http._tcp";
  plan.port = proxyPort(endpoint, cfg);
  // Clients of a proxied endpoint connect to the proxy's listener, so the target must not alter
  // the plan.
  if (cs::isProxied(endpoint, service.target)) return plan;
  int target = service.targetPort();
  if (target >= 1) plan.port = target;
  if (hasPrefix(toLower(service.target), "tcp://")) plan.type = "_tcp._tcp";
  if (!service.isTargetLoopback()) plan.targetHost = service.targetHost();
  return plan;
}

}  // namespace wendrift::modules::bonjour
