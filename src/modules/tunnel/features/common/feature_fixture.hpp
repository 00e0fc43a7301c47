/*
 * Wires a FeatureHost to real and recording parts so that tests can call feature methods and then
 * read what they caused. The constructor fills the host's parts with callbacks that append to
 * lists in the fixture, and the helpers set up endpoints and projects, run a method to its end and
 * hand out the recorded lists. The callbacks hold a plain pointer to the fixture, so the fixture
 * has to outlive whatever still calls them.
 */
#pragma once
// Test fixture: a FeatureHost over a real store in a temp dir and a backend
// client pointed at a fresh fake backend; notifications, usage events and
// the Snapshot folder events on the bus are recorded. Included by tests only.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "bus/bus.hpp"
#include "configstore/store.hpp"
#include "modules/tunnel/backend/client_fixture.hpp"
#include "modules/tunnel/features/common/feature_host.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::tunnel::features {

class FeatureFixture : public ClientFixture {
 protected:
  struct Notification {
    std::string method;
    std::string params;  // compact JSON
  };

  // Keeps each usage event as "event/type", the form tests compare with. It has a mutex of its
  // own, apart from the fixture's.
  class Capturer : public modules::EventCapturer {
   public:
    void capture(modules::CaptureEvent event) override {
      std::lock_guard lk(mu);
      events.push_back(event.event + "/" + event.type);
    }
    std::vector<std::string> taken() {
      std::lock_guard lk(mu);
      // Hands over the list and leaves an empty one, so each call returns only the events since
      // the call before.
      return std::exchange(events, {});
    }
    std::mutex mu;
    std::vector<std::string> events;
  };

  FeatureFixture() {
    auto dir = std::filesystem::path(home.path());
    std::filesystem::create_directories(dir / "projects");
    bus = std::make_shared<bus::EventBus>();
    store = std::make_shared<configstore::Store>((dir / "config.yml").string(), (dir / "projects").string(), bus,
                                                 Logger());
    store->load();
    store->setAllStarted(true);
    // Stores the key the base fixture supplies, so the host has a credential from the start; a
    // test passes "" to take it away.
    setAccountKey(key);
    FeatureHost::Parts parts;
    parts.executor = rt.executor();
    parts.store = store;
    parts.backend = std::make_shared<BackendClient>(options());
    // A notification without params is recorded as "", which keeps it apart from one with an empty
    // object, recorded as "{}".
    parts.notify = [this](const std::string& method, std::optional<boost::json::value> params) {
      std::lock_guard lk(mu);
      notifications.push_back({method, params ? json::write(*params) : ""});
    };
    parts.analytics = capturer;
    // Reads the store on each call, so a setAccountKey in the middle of a test counts from the
    // next credential lookup on.
    parts.credential = [this] { return store->getDaemonConfig()->accountKey; };
    parts.bus = bus;
    parts.startAllProjects = [this] { ++startAllCalls; };
    for (const char* topic : {bus::topics::kSnapshotFolderProgress, bus::topics::kSnapshotFolderResult})
      unsubscribes.push_back(bus->subscribe(topic, [this](const bus::Event& e) {
        std::lock_guard lk(mu);
        busEvents.push_back({e.topic, e.data ? json::write(*e.data) : ""});
      }));
    host = std::make_shared<FeatureHost>(std::move(parts));
  }

  ~FeatureFixture() override {
    // The bus is shared and may live longer than the fixture. The handlers must be gone before the
    // members they write to are destroyed.
    for (auto& u : unsubscribes) u();
  }

  void setAccountKey(const std::string& k) {
    store->updateDaemonConfig([&](configstore::DaemonConfig& c) { c.accountKey = k; });
  }

  static configstore::Endpoint wendriftEndpoint(std::string url, std::optional<configstore::PolicyRef> policy = {}) {
    configstore::Endpoint e;
    e.provider = "wendrift";
    e.url = std::move(url);
    e.policy = std::move(policy);
    return e;
  }
  // A wendrift endpoint publishing a folder as a Snapshot.
  configstore::Endpoint snapshotEndpoint(std::string url, bool enabled = true) {
    auto e = wendriftEndpoint(std::move(url));
    // The optional has to hold a value before its fields can be set through the arrow.
    e.snapshot = configstore::SnapshotConfig{};
    e.snapshot->enabled = enabled;
    e.snapshot->folder = home.path();
    return e;
  }
  static configstore::PolicyRef teamPolicy(std::string name) {
    configstore::PolicyRef p;
    p.name = std::move(name);
    return p;
  }
  static configstore::PolicyRef passwordPolicy(std::string password) {
    configstore::PolicyRef p;
    // The password sits in the policy itself, while teamPolicy only refers to a policy by name.
    p.inlineBody = configstore::PolicyBody{configstore::PolicyAccess{"password", std::move(password), {}, {}}};
    return p;
  }

  // One service "web" in project id with these endpoints.
  void putProject(const std::string& id, std::vector<configstore::Endpoint> endpoints) {
    std::map<std::string, configstore::Service> services;
    services["web"] = configstore::Service{"Web", "http://127.0.0.1:3000", std::move(endpoints)};
    // Updating a project that exists lets a test call this again with the same id to swap the
    // endpoints, for example to turn a Snapshot off.
    if (store->getProjects().count(id))
      store->updateProject(id, id, "", services);
    else
      store->addProject(id, id, "", services);
  }

  // A method's answer as compact JSON, "" when it has none.
  template <class T>
  std::string callMethod(T& target, Task<RpcResult> (T::*h)(Context, std::string), std::string params) {
    // The params are moved into the coroutine's own argument, so they don't depend on the caller's
    // string while it runs.
    auto result = run((target.*h)(Context(), std::move(params)));
    return result ? json::write(*result) : "";
  }
  // A method's refusal text; code gets its machine code.
  template <class T>
  std::string methodRefusal(T& target, Task<RpcResult> (T::*h)(Context, std::string), std::string params,
                            std::string* code = nullptr) {
    std::shared_ptr<Error> err;
    auto text = failure((target.*h)(Context(), std::move(params)), &err);
    // An error without a machine code, or no captured error at all, gives "" here.
    if (code) *code = err ? codeOf(*err).value_or("") : "";
    return text;
  }

  std::vector<Notification> takeNotifications() {
    std::lock_guard lk(mu);
    return std::exchange(notifications, {});
  }
  // The Snapshot folder progress and result events published so far.
  std::vector<Notification> publishedEvents() {
    std::lock_guard lk(mu);
    // Returns a copy and clears nothing, unlike takeNotifications, so repeated calls see the
    // earlier events again.
    return busEvents;
  }

  ::wendrift::testing::TempDir home;
  std::shared_ptr<bus::EventBus> bus;
  std::shared_ptr<configstore::Store> store;
  // Created by its initializer because the constructor body already passes it to the host.
  std::shared_ptr<Capturer> capturer = std::make_shared<Capturer>();
  std::shared_ptr<FeatureHost> host;
  // Guards notifications and busEvents, which callbacks may fill while the test body reads them.
  std::mutex mu;
  std::vector<Notification> notifications;
  std::vector<Notification> busEvents;
  std::atomic<int> startAllCalls{0};
  std::vector<bus::Unsubscribe> unsubscribes;
};

}  // namespace wendrift::tunnel::features
