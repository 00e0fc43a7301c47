// Queries and changes of projects, services and endpoints.
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <boost/json.hpp>

#include "base/strings.hpp"
#include "bus/bus.hpp"
#include "configstore/atomic_write.hpp"
#include "configstore/store.hpp"
#include "configstore/text.hpp"
#include "configstore/validate.hpp"

namespace wendrift::configstore {

namespace {

// Looks a service up in the project copy being changed and throws when it is missing, which
// abandons the change before anything is written. The reference points into p.services and dies
// with that entry.
Service& serviceOf(Project& p, const std::string& serviceId) {
  auto it = p.services.find(serviceId);
  if (it == p.services.end()) throw Error(kErrServiceNotFound);
  return it->second;
}

// Checks the service first, so an unknown service is reported as such whatever the index. With two
// endpoints, 0 and 1 pass while -1 and 2 throw; an empty list refuses every index.
Endpoint& endpointOf(Project& p, const std::string& serviceId, int index) {
  Service& s = serviceOf(p, serviceId);
  if (index < 0 || static_cast<size_t>(index) >= s.endpoints.size()) throw Error(kErrEndpointIndexOutOfRange);
  return s.endpoints[static_cast<size_t>(index)];
}

// Guards callers that address an endpoint by an index read earlier. If endpoint 0 was removed
// meanwhile, old index 2 now names what used to be index 3, and a differing URL stops the change
// from hitting it. An empty expected skips the check.
void expectURL(const Endpoint& e, int index, const std::string& expected) {
  if (!expected.empty() && e.url != expected)
    throw errorf("endpoint {} no longer matches url {}: the config changed since it was read", index,
                 goQuote(expected));
}

}  // namespace

bool Store::visibleLocked(const LoadedProject& p) const { return allStarted_ || p.ephemeral; }

// ---- queries ----

ProjectMap Store::getProjects() const {
  std::shared_lock lock(mu_);
  ProjectMap out;
  for (const auto& [id, p] : projects_)
    if (visibleLocked(*p)) out.emplace(id, p);
  return out;
}

// Ignores visibility: a project that getProjects leaves out is still found by its id.
std::shared_ptr<const LoadedProject> Store::getProject(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = projects_.find(id);
  if (it == projects_.end()) throw Error(kErrProjectNotFound);
  return it->second;
}

std::shared_ptr<const Service> Store::getService(const std::string& projectId, const std::string& serviceId) const {
  auto project = getProject(projectId);
  auto it = project->project.services.find(serviceId);
  if (it == project->project.services.end()) throw Error(kErrServiceNotFound);
  // The pointer addresses the service but owns the whole project, so it stays valid after a writer
  // installs a replacement or removes the project.
  return std::shared_ptr<const Service>(project, &it->second);  // shares the immutable project
}

// Both sides are normalised before they are compared. On several matches the first in map order
// wins: lowest project id, then service id, then index.
std::optional<FoundEndpoint> Store::findEndpointByURL(std::string_view url) const {
  std::string want = normaliseLookupURL(url);
  if (want.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  for (const auto& [id, p] : projects_) {
    if (!visibleLocked(*p)) continue;
    for (const auto& [sid, s] : p->project.services)
      for (size_t i = 0; i < s.endpoints.size(); ++i) {
        const auto& e = s.endpoints[i];
        if (!e.url.empty() && normaliseLookupURL(e.url) == want)
          return FoundEndpoint{id, sid, static_cast<int>(i), e};
      }
  }
  return std::nullopt;
}

// Unlike findEndpointByURL, this ignores visibility and folds only letter case, so the URL must
// otherwise match in full. The target comes from the service, and the proxy flag is worked out
// from endpoint and target together.
std::optional<EndpointConfig> Store::resolveByEndpointURL(std::string_view url) const {
  std::string want = toLower(url);
  std::shared_lock lock(mu_);
  for (const auto& [id, p] : projects_)
    for (const auto& [sid, s] : p->project.services)
      for (size_t i = 0; i < s.endpoints.size(); ++i) {
        const auto& e = s.endpoints[i];
        if (toLower(e.url) != want) continue;
        return EndpointConfig{id,          sid,         static_cast<int>(i),  s.target,
                              e.headers,   e.basicAuth, isProxied(e, s.target), isEnabled(e.inspect)};
      }
  return std::nullopt;
}

std::vector<std::string> Store::allDomainGroups() const {
  std::set<std::string> groups;
  std::shared_lock lock(mu_);
  for (const auto& [id, p] : projects_)
    for (const auto& [sid, s] : p->project.services)
      for (const auto& e : s.endpoints) {
        if (e.type() != kTypeLocal || e.url.empty()) continue;
        std::string group = domainGroup(e.url);
        if (!group.empty()) groups.insert(group);
      }
  return {groups.begin(), groups.end()};
}

// ---- changes ----

void Store::changeProject(const std::string& id, const std::function<bool(Project&)>& change, ProjectChange how) {
  {
    // Held exclusively from the lookup to the install, file write included: a second writer starts
    // from this one's result, and readers wait meanwhile.
    std::unique_lock lock(mu_);
    refuseUnparsedLocked(id);
    auto it = projects_.find(id);
    if (it == projects_.end()) throw Error(kErrProjectNotFound);
    const LoadedProject& current = *it->second;
    // The change works on a copy, because readers may hold the current record. A throw from
    // change, the validation or the file write leaves projects_ as it was.
    Project next = current.project;
    // False ends the whole call: no write, no new record, no afterInstall and no events.
    if (!change(next)) return;
    if (how.validate) validateProject(next);
    // The file goes first, so a failed write cannot leave memory holding a change that was never
    // stored.
    writeProjectFile(current.filePath, next);
    auto installed = std::make_shared<LoadedProject>(current);
    installed->project = std::move(next);
    // current refers to the record released here, which may be gone afterwards, so nothing below
    // may use it.
    it->second = std::move(installed);
    if (how.afterInstall) how.afterInstall();
  }
  // Published without the lock: mu_ is not recursive, so a subscriber that called the store from
  // here would otherwise block on it.
  publish(how.events);
}


void Store::addProject(const std::string& id, std::string name, std::string icon,
                       std::map<std::string, Service> services) {
  validateProjectID(id);
  Project project{std::move(name), std::move(icon), std::move(services)};
  validateProject(project);
  {
    std::unique_lock lock(mu_);
    // An id whose file failed to parse is refused here, so the new project does not overwrite that
    // file.
    refuseUnparsedLocked(id);
    if (projects_.count(id)) throw Error(kErrProjectExists);
    auto loaded = std::make_shared<LoadedProject>();
    loaded->id = id;
    loaded->filePath = projectsDir_ + "/" + id + ".yml";
    loaded->project = std::move(project);
    writeProjectFile(loaded->filePath, loaded->project);
    projects_[id] = std::move(loaded);
  }
  publish({{bus::topics::kConfigChanged, std::nullopt}});
}

void Store::removeProject(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    auto it = projects_.find(id);
    if (it == projects_.end()) throw Error(kErrProjectNotFound);
    // A file that is already gone counts as removed. Any other failure throws before the map is
    // touched, so the project stays listed.
    if (::unlink(it->second->filePath.c_str()) != 0 && errno != ENOENT)
      throw Error::fromErrno("remove", it->second->filePath, errno);
    projects_.erase(it);
    // With the file gone its old parse error no longer applies; left here, it would block adding
    // the same id again.
    unparsedProjects_.erase(id);
  }
  publish({{bus::topics::kConfigChanged, std::nullopt}});
}

// Both publish config.changed and differ only in whether changeProject validates the whole
// resulting project. With unchecked, a project that loaded with issues can still be changed.
Store::ProjectChange Store::validated() { return {true, {}, {{bus::topics::kConfigChanged, std::nullopt}}}; }
Store::ProjectChange Store::unchecked() { return {false, {}, {{bus::topics::kConfigChanged, std::nullopt}}}; }

void Store::updateProject(const std::string& id, std::string name, std::string icon,
                          std::map<std::string, Service> services) {
  Project project{std::move(name), std::move(icon), std::move(services)};
  // The new content replaces the old whole, so it can be validated before the lock is taken and
  // changeProject need not do it again.
  validateProject(project);
  changeProject(
      id,
      [&](Project& p) {
        p = std::move(project);
        return true;
      },
      unchecked());
}

void Store::addService(const std::string& projectId, const std::string& serviceId, std::string name,
                       std::string target, std::vector<Endpoint> endpoints) {
  // Must run before the lambda moves target away, since the defaults depend on it.
  for (auto& e : endpoints) applyEndpointDefaults(e, target);
  changeProject(
      projectId,
      [&](Project& p) {
        if (p.services.count(serviceId)) throw Error(kErrServiceExists);
        p.services[serviceId] = Service{std::move(name), std::move(target), std::move(endpoints)};
        return true;
      },
      validated());
}

void Store::removeService(const std::string& projectId, const std::string& serviceId) {
  changeProject(
      projectId,
      [&](Project& p) {
        // Called only for its throw: erase on a missing key does nothing, and the call would seem
        // to succeed.
        serviceOf(p, serviceId);
        p.services.erase(serviceId);
        return true;
      },
      unchecked());
}

void Store::updateService(const std::string& projectId, const std::string& serviceId, std::string name,
                          std::string target, std::vector<Endpoint> endpoints) {
  for (auto& e : endpoints) applyEndpointDefaults(e, target);
  changeProject(
      projectId,
      [&](Project& p) {
        serviceOf(p, serviceId) = Service{std::move(name), std::move(target), std::move(endpoints)};
        return true;
      },
      validated());
}

void Store::setProjectName(const std::string& id, std::string name) {
  changeProject(
      id,
      [&](Project& p) {
        p.name = std::move(name);
        return true;
      },
      validated());
}

void Store::setProjectIcon(const std::string& id, std::string icon) {
  changeProject(
      id,
      [&](Project& p) {
        p.icon = std::move(icon);
        return true;
      },
      unchecked());
}

void Store::setServiceName(const std::string& projectId, const std::string& serviceId, std::string name) {
  changeProject(
      projectId,
      [&](Project& p) {
        serviceOf(p, serviceId).name = std::move(name);
        return true;
      },
      unchecked());
}

void Store::setServiceTarget(const std::string& projectId, const std::string& serviceId, std::string target) {
  // A service with no name and no endpoints carries only the id and target into the check, so the
  // rest of the stored service plays no part. target is copied here because the lambda still needs
  // it.
  validateService(serviceId, Service{"", target, {}});
  changeProject(
      projectId,
      [&](Project& p) {
        serviceOf(p, serviceId).target = std::move(target);
        return true;
      },
      unchecked());
}

void Store::addEndpoint(const std::string& projectId, const std::string& serviceId, Endpoint endpoint) {
  changeProject(
      projectId,
      [&](Project& p) {
        Service& s = serviceOf(p, serviceId);
        // The target is known only once the service is found under the lock, so the defaults are
        // applied inside the change. Appending leaves existing indexes, and the runtime states
        // keyed by them, as they are.
        applyEndpointDefaults(endpoint, s.target);
        s.endpoints.push_back(std::move(endpoint));
        return true;
      },
      validated());
}

void Store::removeEndpoint(const std::string& projectId, const std::string& serviceId, int index,
                           const std::string& expectedURL) {
  ProjectChange how = unchecked();
  // Put in front so that the removal is published before config.changed. idx is the index the
  // endpoint had before it was removed.
  how.events.insert(how.events.begin(),
                    Event{bus::topics::kEndpointRemoved,
                          boost::json::value{{"project_id", projectId}, {"service_id", serviceId}, {"idx", index}}});
  // Later endpoints move down, and their states with them.
  how.afterInstall = [&] {
    // Keys sort by project, service, then index, so the later states of this service start at
    // upper_bound and lie together. With states at 0 to 3 and index 1 removed, state 1 is dropped,
    // 2 and 3 become 1 and 2, and 0 stays.
    endpointStates_.erase(EndpointKey{projectId, serviceId, index});
    auto from = endpointStates_.upper_bound(EndpointKey{projectId, serviceId, index});
    std::vector<std::pair<int, models::EndpointState>> moved;
    while (from != endpointStates_.end() && from->first.projectId == projectId &&
           from->first.serviceId == serviceId) {
      moved.emplace_back(from->first.index, std::move(from->second));
      from = endpointStates_.erase(from);
    }
    for (auto& [i, state] : moved) endpointStates_[EndpointKey{projectId, serviceId, i - 1}] = std::move(state);
  };
  changeProject(
      projectId,
      [&](Project& p) {
        expectURL(endpointOf(p, serviceId, index), index, expectedURL);
        auto& list = serviceOf(p, serviceId).endpoints;
        list.erase(list.begin() + index);
        return true;
      },
      std::move(how));
}

void Store::updateEndpoint(const std::string& projectId, const std::string& serviceId, int index,
                           Endpoint endpoint) {
  changeProject(
      projectId,
      [&](Project& p) {
        Endpoint& slot = endpointOf(p, serviceId, index);
        applyEndpointDefaults(endpoint, serviceOf(p, serviceId).target);
        slot = std::move(endpoint);
        return true;
      },
      validated());
}

std::string Store::setEndpointURL(const std::string& projectId, const std::string& serviceId, int index,
                                  std::string url) {
  std::string final;
  changeProject(
      projectId,
      [&](Project& p) {
        Endpoint& e = endpointOf(p, serviceId, index);
        if (e.provider.empty()) url = sanitizeEndpointURL(url);
        // Empty is tested first because front() needs a character. At this point app.test passes,
        // while app, which has no dot, and .test, which has nothing before it, are refused.
        if (url.empty() || url.find('.') == std::string::npos || url.front() == '.')
          throw Error(kErrInvalidConfiguration,
                      fmt::format("{}: endpoint URL must not be empty", kErrInvalidConfiguration.text));
        final = deduplicateURL(url, serviceId, static_cast<size_t>(index), p.services);
        // final is set before this return, so the caller gets the stored URL even when nothing is
        // written.
        if (final == e.url) return false;
        e.url = final;
        return true;
      },
      ProjectChange{});
  return final;
}

void Store::changeEndpoint(const std::string& projectId, const std::string& serviceId, int index,
                           const std::string& expectedURL, const std::function<void(Endpoint&)>& change,
                           const std::function<void(const Endpoint&)>& checkValue) {
  changeProject(
      projectId,
      [&](Project& p) {
        Endpoint& e = endpointOf(p, serviceId, index);
        expectURL(e, index, expectedURL);
        change(e);
        if (checkValue) checkValue(e);
        return true;
      },
      unchecked());
}

void Store::mutateEndpointExpect(const std::string& projectId, const std::string& serviceId, int index,
                                 const std::string& expectedURL, const std::function<void(Endpoint&)>& change) {
  // change may touch any field, so the whole endpoint is checked, but not the rest of the project.
  // The cast cannot wrap, because endpointOf has already refused a negative index.
  changeEndpoint(projectId, serviceId, index, expectedURL, change,
                 [&](const Endpoint& e) { validateEndpoint(serviceId, static_cast<size_t>(index), e); });
}

// The setters check the value they set, never the rest of the project: a
// project that loaded with issues can still have an endpoint switched off.
// Each check runs the endpoint rule on an endpoint that holds only that value.
void Store::setEndpointEnabled(const std::string& projectId, const std::string& serviceId, int index,
                               bool enabled) {
  changeEndpoint(projectId, serviceId, index, "", [&](Endpoint& e) { e.enabled = enabled; });
}

void Store::setEndpointHeaders(const std::string& projectId, const std::string& serviceId, int index,
                               std::vector<HeaderEntry> headers) {
  changeEndpoint(projectId, serviceId, index, "", [&](Endpoint& e) { e.headers = std::move(headers); },
                 [&](const Endpoint& e) {
                   Endpoint only;
                   // Taken from e, since the captured headers were moved into it.
                   only.headers = e.headers;
                   validateEndpoint(serviceId, static_cast<size_t>(index), only);
                 });
}

void Store::setEndpointBasicAuth(const std::string& projectId, const std::string& serviceId, int index,
                                 std::vector<BasicAuth> basicAuth) {
  changeEndpoint(projectId, serviceId, index, "", [&](Endpoint& e) { e.basicAuth = std::move(basicAuth); });
}

void Store::setEndpointProxy(const std::string& projectId, const std::string& serviceId, int index, bool proxy) {
  changeEndpoint(projectId, serviceId, index, "", [&](Endpoint& e) { e.proxy = proxy; },
                 [&](const Endpoint& e) {
                   // Switching the proxy off is what a tunnel provider rules out.
                   if (proxy || e.provider.empty()) return;
                   Endpoint only;
                   // The rule concerns provider and proxy together, so both go into the otherwise
                   // blank endpoint.
                   only.provider = e.provider;
                   only.proxy = false;
                   validateEndpoint(serviceId, static_cast<size_t>(index), only);
                 });
}

void Store::setEndpointScheme(const std::string& projectId, const std::string& serviceId, int index,
                              std::string scheme) {
  changeEndpoint(projectId, serviceId, index, "", [&](Endpoint& e) { e.scheme = std::move(scheme); },
                 [&](const Endpoint& e) {
                   Endpoint only;
                   only.scheme = e.scheme;
                   validateEndpoint(serviceId, static_cast<size_t>(index), only);
                 });
}

void Store::setEndpointInspect(const std::string& projectId, const std::string& serviceId, int index,
                               bool inspect) {
  // No expected URL is passed, so the change applies to whichever endpoint holds the index now.
  changeEndpoint(projectId, serviceId, index, "", [&](Endpoint& e) { e.inspect = inspect; });
}

}  // namespace wendrift::configstore
