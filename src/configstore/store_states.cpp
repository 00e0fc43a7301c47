// Endpoint runtime states: memory only, never written to a file.
#include <mutex>

#include <boost/json.hpp>

#include "bus/bus.hpp"
#include "configstore/store.hpp"

namespace wendrift::configstore {

models::EndpointState Store::getEndpointState(const std::string& projectId, const std::string& serviceId,
                                              int index) const {
  // A shared lock lets readers run side by side. The state is returned by value, so the caller
  // keeps no reference into the map.
  std::shared_lock lock(mu_);
  auto it = endpointStates_.find(EndpointKey{projectId, serviceId, index});
  // Using find and not operator[] keeps a read from adding an entry.
  if (it == endpointStates_.end()) return models::EndpointState{};
  return it->second;
}

// Callers must have released mu_, so that a subscriber can call back into the store.
void Store::publishStateChanged(const EndpointKey& key, const models::EndpointState& state) {
  boost::json::object data;
  data["project_id"] = key.projectId;
  data["service_id"] = key.serviceId;
  data["index"] = key.index;
  data["state"] = boost::json::value_from(state);
  publish({{bus::topics::kEndpointStateChanged, boost::json::value(std::move(data))}});
}

void Store::setEndpointState(const std::string& projectId, const std::string& serviceId, int index,
                             models::EndpointState state) {
  EndpointKey key{projectId, serviceId, index};
  {
    std::unique_lock lock(mu_);
    auto it = endpointStates_.find(key);
    if (it != endpointStates_.end()) {
      // This setter never clears a sub-state; the two below do.
      if (!state.snapshot) state.snapshot = it->second.snapshot;
      if (!state.policy) state.policy = it->second.policy;
    }
    // Stores the merged state, and the same value is published below, so the event also carries a
    // snapshot or policy kept from before.
    endpointStates_[key] = state;
  }
  publishStateChanged(key, state);
}

// The change runs under the exclusive lock, so it must not call the store. The copy taken there
// lets the event go out after the lock is released.
void Store::changeStoredState(const EndpointKey& key, const std::function<void(models::EndpointState&)>& change) {
  models::EndpointState copy;
  {
    std::unique_lock lock(mu_);
    auto& stored = endpointStates_[key];  // a missing state starts idle
    change(stored);
    copy = stored;
  }
  publishStateChanged(key, copy);
}

// Passing nullopt clears the sub-state and still publishes an event.
void Store::setEndpointSnapshotState(const std::string& projectId, const std::string& serviceId, int index,
                                     std::optional<models::SnapshotState> snapshot) {
  changeStoredState({projectId, serviceId, index}, [&](models::EndpointState& s) { s.snapshot = std::move(snapshot); });
}

// Replaces only the policy; status and snapshot stay as stored.
void Store::setEndpointPolicyState(const std::string& projectId, const std::string& serviceId, int index,
                                   std::optional<models::PolicyState> policy) {
  changeStoredState({projectId, serviceId, index}, [&](models::EndpointState& s) { s.policy = std::move(policy); });
}

}  // namespace wendrift::configstore
