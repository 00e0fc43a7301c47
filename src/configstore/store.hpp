#pragma once
// The daemon's single owner of the settings file, the project files and the
// endpoint runtime states. Readers get immutable snapshots; writers build the
// changed record beside the current one, write its file whole and only then
// install it. Events go out after the lock is released, on the caller's task.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "configstore/loaded_project.hpp"
#include "configstore/records.hpp"
#include "models/endpoint_state.hpp"

namespace wendrift::bus {
class EventBus;
}

namespace wendrift::configstore {

inline constexpr Sentinel kErrProjectNotFound{"Project not found"};
inline constexpr Sentinel kErrProjectExists{"Project already exists"};
inline constexpr Sentinel kErrServiceNotFound{"Service not found"};
inline constexpr Sentinel kErrServiceExists{"Service already exists"};
inline constexpr Sentinel kErrEndpointIndexOutOfRange{"Endpoint index out of range"};

using ProjectMap = std::map<std::string, std::shared_ptr<const LoadedProject>>;

class Store {
 public:
  Store(std::string configFile, std::string projectsDir, std::shared_ptr<bus::EventBus> bus, Logger log);

  // Loading. Load publishes nothing; Reload publishes config.changed on success.
  void load();
  void reload();
  // False: only quick projects are visible to getProjects and findEndpointByURL.
  void setAllStarted(bool allStarted);

  // Settings. Every writer publishes config.changed on success.
  std::shared_ptr<const DaemonConfig> getDaemonConfig() const;
  void setDaemonConfig(DaemonConfig cfg);
  // Read-modify-write under the store's lock, so concurrent updates are not lost.
  void updateDaemonConfig(const std::function<void(DaemonConfig&)>& change);
  void setMCP(std::optional<bool> enabled, std::optional<bool> redact, std::optional<std::string> access);
  // Writes and publishes only when a listener was switched on.
  void enableProxies(bool http, bool https);
  // scheme "http" or "https"; change runs under the lock and must not call the store.
  void updateProxyConfig(std::string_view scheme, const std::function<void(ProxyConfig&)>& change);

  // Queries.
  ProjectMap getProjects() const;
  std::shared_ptr<const LoadedProject> getProject(const std::string& id) const;
  std::shared_ptr<const Service> getService(const std::string& projectId, const std::string& serviceId) const;
  std::optional<FoundEndpoint> findEndpointByURL(std::string_view url) const;
  std::optional<EndpointConfig> resolveByEndpointURL(std::string_view url) const;
  std::vector<std::string> allDomainGroups() const;

  // Project and service changes.
  void addProject(const std::string& id, std::string name, std::string icon, std::map<std::string, Service> services);
  void removeProject(const std::string& id);
  void updateProject(const std::string& id, std::string name, std::string icon,
                     std::map<std::string, Service> services);
  void addService(const std::string& projectId, const std::string& serviceId, std::string name, std::string target,
                  std::vector<Endpoint> endpoints);
  void removeService(const std::string& projectId, const std::string& serviceId);
  void updateService(const std::string& projectId, const std::string& serviceId, std::string name,
                     std::string target, std::vector<Endpoint> endpoints);
  void setProjectName(const std::string& id, std::string name);
  void setProjectIcon(const std::string& id, std::string icon);
  void setServiceName(const std::string& projectId, const std::string& serviceId, std::string name);
  void setServiceTarget(const std::string& projectId, const std::string& serviceId, std::string target);

  // Endpoint changes; an endpoint is addressed by its index in the service.
  void addEndpoint(const std::string& projectId, const std::string& serviceId, Endpoint endpoint);
  // A non-empty expectedURL must equal the endpoint's URL byte for byte.
  void removeEndpoint(const std::string& projectId, const std::string& serviceId, int index,
                      const std::string& expectedURL);
  void updateEndpoint(const std::string& projectId, const std::string& serviceId, int index, Endpoint endpoint);
  // Cleans (local endpoints) and de-duplicates the URL; returns the stored URL. Publishes nothing.
  std::string setEndpointURL(const std::string& projectId, const std::string& serviceId, int index,
                             std::string url);
  // change runs under the lock and must not call the store.
  void mutateEndpointExpect(const std::string& projectId, const std::string& serviceId, int index,
                            const std::string& expectedURL, const std::function<void(Endpoint&)>& change);
  void setEndpointEnabled(const std::string& projectId, const std::string& serviceId, int index, bool enabled);
  void setEndpointHeaders(const std::string& projectId, const std::string& serviceId, int index,
                          std::vector<HeaderEntry> headers);
  void setEndpointBasicAuth(const std::string& projectId, const std::string& serviceId, int index,
                            std::vector<BasicAuth> basicAuth);
  void setEndpointProxy(const std::string& projectId, const std::string& serviceId, int index, bool proxy);
  void setEndpointScheme(const std::string& projectId, const std::string& serviceId, int index, std::string scheme);
  void setEndpointInspect(const std::string& projectId, const std::string& serviceId, int index, bool inspect);

  // Endpoint runtime states, memory only. None of them fails.
  models::EndpointState getEndpointState(const std::string& projectId, const std::string& serviceId,
                                         int index) const;
  void setEndpointState(const std::string& projectId, const std::string& serviceId, int index,
                        models::EndpointState state);
  void setEndpointSnapshotState(const std::string& projectId, const std::string& serviceId, int index,
                                std::optional<models::SnapshotState> snapshot);
  void setEndpointPolicyState(const std::string& projectId, const std::string& serviceId, int index,
                              std::optional<models::PolicyState> policy);

 private:
  struct EndpointKey {
    std::string projectId;
    std::string serviceId;
    int index;
    auto operator<=>(const EndpointKey&) const = default;
  };
  struct Event {
    std::string topic;
    std::optional<boost::json::value> data;
  };
  // What a project change does beyond writing the file.
  struct ProjectChange {
    bool validate = false;
    // Runs under the lock once the new project is in place.
    std::function<void()> afterInstall;
    std::vector<Event> events;
  };
  static ProjectChange validated();
  static ProjectChange unchecked();

  void loadLocked();
  void loadSettingsLocked();
  void loadProjectsLocked();
  // change returns false when nothing needs writing.
  void changeSettings(const std::function<bool(DaemonConfig&)>& change);
  void writeSettingsLocked(const DaemonConfig& cfg);
  void setSettingsLocked(DaemonConfig cfg);
  // change returns false when nothing needs writing.
  void changeProject(const std::string& id, const std::function<bool(Project&)>& change, ProjectChange how);
  // checkValue sees the changed endpoint and throws when the value set is refused.
  void changeEndpoint(const std::string& projectId, const std::string& serviceId, int index,
                      const std::string& expectedURL, const std::function<void(Endpoint&)>& change,
                      const std::function<void(const Endpoint&)>& checkValue = {});
  // Throws the parse error of a project file that failed its last load, so
  // no change from memory overwrites what the user wrote.
  void refuseUnparsedLocked(const std::string& id) const;
  // Changes the stored state of key (made idle when missing) and publishes it.
  void changeStoredState(const EndpointKey& key, const std::function<void(models::EndpointState&)>& change);
  void publishStateChanged(const EndpointKey& key, const models::EndpointState& state);
  void publish(const std::vector<Event>& events);
  bool visibleLocked(const LoadedProject& p) const;

  mutable std::shared_mutex mu_;
  const std::string configFile_;
  const std::string projectsDir_;
  // Read without the lock: the data path loads it per request. Replaced
  // whole, under the lock, by setSettingsLocked.
  std::atomic<std::shared_ptr<const DaemonConfig>> daemonCfg_{std::make_shared<const DaemonConfig>()};
  // The settings file failed to load: it is set aside before it is replaced.
  bool settingsFileUnreadable_ = false;
  ProjectMap projects_;
  // Project files that did not parse at the last load: id -> the parse error.
  std::map<std::string, Error> unparsedProjects_;
  std::map<EndpointKey, models::EndpointState> endpointStates_;
  bool allStarted_ = true;
  std::shared_ptr<bus::EventBus> bus_;
  Logger log_;
};

}  // namespace wendrift::configstore
