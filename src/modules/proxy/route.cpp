#include "modules/proxy/route.hpp"

#include <boost/url/parse.hpp>

#include "base/strings.hpp"

namespace wendrift::modules::proxy {

namespace {

constexpr std::string_view kWildcardPrefix = "*.";

bool takesRoute(const configstore::Endpoint& e, const std::string& target) {
  return e.type() == configstore::kTypeLocal && configstore::isEnabled(e.enabled) &&
         configstore::isProxied(e, target) && !e.url.empty();
}

forwarding::TargetAddress targetAddress(const boost::urls::url& url, const std::string& host) {
  bool tls = forwarding::schemeNamed(url.scheme()) == Scheme::Https;
  std::string port(url.port());
  if (port.empty()) port = tls ? "443" : "80";
  return {tls, host, port};
}

}  // namespace

ParsedHost parseHost(std::string_view host) {
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && colon > 0 && host.substr(colon).find(']') == std::string_view::npos)
    host = host.substr(0, colon);
  ParsedHost out;
  out.name = toLower(host);
  out.group = configstore::domainGroup(out.name);
  return out;
}

std::shared_ptr<const RouteTable> RouteTable::build(const configstore::Store& store) {
  return build(store.getProjects());
}

std::shared_ptr<const RouteTable> RouteTable::build(const configstore::ProjectMap& projects) {
  auto table = std::make_shared<RouteTable>();
  for (const auto& [projectId, loaded] : projects) {
    for (const auto& [serviceId, service] : loaded->project.services) {
      auto target = boost::urls::parse_uri_reference(service.target);
      if (!target) continue;
      for (size_t idx = 0; idx < service.endpoints.size(); ++idx) {
        const auto& e = service.endpoints[idx];
        if (!takesRoute(e, service.target)) continue;
        auto route = std::make_shared<Route>();
        route->domain = toLower(e.url);
        route->isWildcard = hasPrefix(route->domain, kWildcardPrefix);
        route->scheme = forwarding::schemeNamed(e.frontendScheme()).value_or(Scheme::Http);
        route->targetURL = boost::urls::url(*target);
        route->targetHost = service.targetHost();
        route->target = targetAddress(route->targetURL, route->targetHost);
        route->projectId = projectId;
        route->serviceId = serviceId;
        route->endpointIdx = static_cast<int>(idx);
        route->headers = configstore::compileHeaders(e.headers);
        route->basicAuth = e.basicAuth;
        route->inspect = configstore::isEnabled(e.inspect);
        std::string base = route->isWildcard ? route->domain.substr(kWildcardPrefix.size()) : route->domain;
        table->byGroup_[parseHost(base).group].push_back(std::move(route));
      }
    }
  }
  return table;
}

std::shared_ptr<const Route> RouteTable::lookup(std::string_view host, std::string_view scheme) const {
  auto known = forwarding::schemeNamed(scheme);
  return known ? lookup(host, *known) : nullptr;
}

std::shared_ptr<const Route> RouteTable::lookup(std::string_view host, Scheme scheme) const {
  ParsedHost h = parseHost(host);
  auto it = byGroup_.find(h.group);
  if (it == byGroup_.end()) return nullptr;
  for (const auto& r : it->second)
    if (!r->isWildcard && r->scheme == scheme && r->domain == h.name) return r;

  std::shared_ptr<const Route> best;
  size_t bestLen = 0;
  for (const auto& r : it->second) {
    if (!r->isWildcard || r->scheme != scheme) continue;
    std::string_view base = std::string_view(r->domain).substr(kWildcardPrefix.size());
    bool matches = h.name == base || (h.name.size() > base.size() && hasSuffix(h.name, base) &&
                                      h.name[h.name.size() - base.size() - 1] == '.');
    if (matches && (!best || base.size() > bestLen)) {
      best = r;
      bestLen = base.size();
    }
  }
  return best;
}

std::shared_ptr<const Route> lookup(const std::shared_ptr<const RouteTable>& table, std::string_view host,
                                    Scheme scheme) {
  return table ? table->lookup(host, scheme) : nullptr;
}

std::shared_ptr<const Route> lookup(const std::shared_ptr<const RouteTable>& table, std::string_view host,
                                    std::string_view scheme) {
  return table ? table->lookup(host, scheme) : nullptr;
}

}  // namespace wendrift::modules::proxy
