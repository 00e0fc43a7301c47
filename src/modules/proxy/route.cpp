/*
 * Turns the store's projects into a table that finds the local endpoint for a host name and
 * scheme, and hands the current table to request threads cheaply. Building files each route under
 * the domain group of its host name. A lookup normalises the requested host the same way, goes to
 * that one group and scans its list, so both sides must derive the group alike. RouteCell
 * publishes a finished table together with a fresh version number. Each thread caches the table
 * under that number, and a request's hold keeps the cached view alive across replacements.
 */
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

namespace {
std::string lowerHostName(std::string_view host) {
  auto colon = host.rfind(':');
  // The last colon starts a port only if no ']' follows it: "[::1]:8443" is cut to "[::1]", while
  // "[::1]" stays whole. A colon in first place is kept, so ":80" doesn't become an empty name.
  if (colon != std::string_view::npos && colon > 0 && host.substr(colon).find(']') == std::string_view::npos)
    host = host.substr(0, colon);
  return toLower(host);
}
}  // namespace

ParsedHost parseHost(std::string_view host) {
  ParsedHost out;
  out.name = lowerHostName(host);
  out.group = configstore::lowerDomainGroup(out.name);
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
      // A target that doesn't parse drops all endpoints of its service and leaves the others
      // alone.
      if (!target) continue;
      for (size_t idx = 0; idx < service.endpoints.size(); ++idx) {
        const auto& e = service.endpoints[idx];
        if (!takesRoute(e, service.target)) continue;
        auto route = std::make_shared<Route>();
        route->domain = toLower(e.url);
        route->isWildcard = hasPrefix(route->domain, kWildcardPrefix);
        route->scheme = forwarding::schemeNamed(e.frontendScheme()).value_or(Scheme::Http);
        // The parse result only refers to service.target, so the route takes a copy that owns its
        // text. The base and the address below are read from this copy, so it has to be set first.
        route->targetURL = boost::urls::url(*target);
        route->targetHost = service.targetHost();
        route->targetBase = std::string(route->targetURL.scheme()) + "://" +
                            std::string(route->targetURL.encoded_host_and_port());
        route->target = targetAddress(route->targetURL, route->targetHost);
        route->projectId = projectId;
        route->serviceId = serviceId;
        // Counts the skipped endpoints too, so it indexes service.endpoints directly.
        route->endpointIdx = static_cast<int>(idx);
        route->headers = configstore::compileHeaders(e.headers);
        route->basicAuth = e.basicAuth;
        route->inspect = configstore::isEnabled(e.inspect);
        // A wildcard is filed under the group of its base: "*.api.app.local" goes to "app.local".
        // The base "local" of "*.local" is a group of its own, which a request for "x.local", with
        // group "x.local", doesn't reach.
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
  const auto* found = match(host, scheme);
  // Copies the pointer, so the caller's route outlives the table.
  return found ? *found : nullptr;
}

const Route* RouteTable::find(std::string_view host, Scheme scheme) const {
  const auto* found = match(host, scheme);
  return found ? found->get() : nullptr;
}

// Returns a pointer into the table's own list, valid only while the table lives. Among equal exact
// names the route added first wins.
const std::shared_ptr<const Route>* RouteTable::match(std::string_view host, Scheme scheme) const {
  // Per request: the group is looked up as a part of the name, not a copy.
  const std::string name = lowerHostName(host);
  auto it = byGroup_.find(configstore::lowerDomainGroup(name));
  if (it == byGroup_.end()) return nullptr;
  for (const auto& r : it->second)
    if (!r->isWildcard && r->scheme == scheme && r->domain == name) return &r;

  const std::shared_ptr<const Route>* best = nullptr;
  size_t bestLen = 0;
  for (const auto& r : it->second) {
    if (!r->isWildcard || r->scheme != scheme) continue;
    std::string_view base = std::string_view(r->domain).substr(kWildcardPrefix.size());
    // The base itself matches as well as names below it. The dot check keeps "xapp.local" from
    // matching "app.local": the character before the suffix is 'x'.
    bool matches = name == base || (name.size() > base.size() && hasSuffix(name, base) &&
                                    name[name.size() - base.size() - 1] == '.');
    // Strictly longer, so of two wildcards with the same base the first added stays.
    if (matches && (!best || base.size() > bestLen)) {
      best = &r;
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

// The table one thread last read from one cell. It counts the requests
// that hold it and, as one more, the thread's own view while it is
// current; the last to let go frees it. The count is atomic only because a
// strand may release on another thread than the one that took it.
struct RouteCell::ThreadView {
  std::uint64_t version;  // unique across cells, so it also tells which cell
  std::shared_ptr<const RouteTable> table;
  std::atomic<unsigned> holders{1};

  static void release(ThreadView* v) {
    // The release half publishes this holder's use of the view and the acquire half lets the last
    // holder see it before deleting.
    if (v && v->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete v;
  }
};

namespace {

std::atomic<std::uint64_t> lastVersion{0};

// Relaxed order is enough, as only the uniqueness of the number matters here.
std::uint64_t nextVersion() { return lastVersion.fetch_add(1, std::memory_order_relaxed) + 1; }

struct CurrentView {
  RouteCell::ThreadView* view = nullptr;
  // Gives up the thread's own count when the thread ends; a request still holding the view keeps
  // it alive.
  ~CurrentView() { RouteCell::ThreadView::release(view); }
};
thread_local CurrentView current;

}  // namespace

RouteCell::RouteCell() : version_(nextVersion()) {}

RouteCell::Held& RouteCell::Held::operator=(Held&& o) noexcept {
  // On self-assignment the release would drop the count while the pointer stayed in use.
  if (this != &o) {
    ThreadView::release(view_);
    view_ = std::exchange(o.view_, nullptr);
  }
  return *this;
}

RouteCell::Held::~Held() { ThreadView::release(view_); }

const RouteTable* RouteCell::Held::get() const { return view_ ? view_->table.get() : nullptr; }

RouteCell::Held RouteCell::hold() const {
  // The version is read before the table, so a table replaced in between is
  // only read once more on the next request.
  std::uint64_t version = version_.load(std::memory_order_acquire);
  ThreadView* v = current.view;
  // There is one view per thread, not per cell, so a thread that alternates between two cells
  // reads the table again at each switch.
  if (!v || v->version != version) {
    // Drops only the thread's own count, so requests that took the old view keep its table.
    ThreadView::release(v);
    v = new ThreadView{version, load()};
    current.view = v;
  }
  // The thread's own count keeps the view alive here, so adding one needs no ordering.
  v->holders.fetch_add(1, std::memory_order_relaxed);
  return Held(v);
}

// The table goes in before the version. The other way round, a thread could cache the old table
// under the new version and keep it until the next replacement. An old table also stays alive
// while some thread's view still has it, up to that thread's next hold or its end.
void RouteCell::replace(std::shared_ptr<const RouteTable> table) {
  table_.store(std::move(table), std::memory_order_release);
  version_.store(nextVersion(), std::memory_order_release);
}

}  // namespace wendrift::modules::proxy
