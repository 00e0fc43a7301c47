// services.add, remove, update, set-name and set-target.
#include "configstore/store.hpp"
#include "daemon/crud_methods.hpp"
#include "daemon/crud_params.hpp"
#include "daemon/router.hpp"

namespace wendrift::daemon {

using configstore::Service;

namespace {

// Both ids are owned copies, so a ServiceRef stays valid after the CrudParams it was read from is
// gone.
struct ServiceRef {
  std::string projectId;
  std::string serviceId;
};

// Braces evaluate left to right, so when both ids have the wrong type the error is about
// project_id.
ServiceRef serviceRef(const CrudParams& p) { return {p.text("project_id"), p.text("service_id")}; }

}  // namespace

// The handlers capture shared pointers by value, which keeps the store alive for as long as the
// router holds them. Only services.add takes the whole deps, since it also needs the log.
void registerServiceMethods(Router& r, const std::shared_ptr<const CrudDeps>& deps) {
  auto store = deps->store;

  r.registerBuiltin("services.add", syncMethod([deps](const Context& ctx, const std::string& raw) {
                      CrudParams p(raw);
                      auto ref = serviceRef(p);
                      // Decoding comes before the first store call, so a service of the wrong type
                      // is refused with nothing changed.
                      auto svc = p.record<Service>("service", "Service");
                      // The listeners are chosen by the endpoints as the store keeps them.
                      auto endpoints = svc.endpoints;
                      // Works on a copy because svc.endpoints is moved into the store below. A tcp
                      // target with "proxy":true loses the switch here, so no listener is turned
                      // on for it.
                      for (auto& e : endpoints) configstore::applyEndpointDefaults(e, svc.target);
                      // The target is copied, not moved, as it is read again below. An existing
                      // service or unknown project throws here, so the steps after it run only for
                      // a stored service.
                      deps->store->addService(ref.projectId, ref.serviceId, std::move(svc.name), svc.target,
                                              std::move(svc.endpoints));
                      rememberSurface(ctx, ref.projectId);
                      // Comes last: if the settings cannot be written, the service stays stored
                      // and the answer is still ok.
                      enableProxyForLocalEndpoints(*deps->store, endpoints, svc.target, deps->log);
                      return modules::statusAnswer("ok");
                    }));

  r.registerBuiltin("services.remove", syncMethod([store](const Context&, const std::string& raw) {
                      // The temporary CrudParams ends with this statement; ref keeps its own
                      // strings.
                      auto ref = serviceRef(CrudParams(raw));
                      store->removeService(ref.projectId, ref.serviceId);
                      return modules::statusAnswer("ok");
                    }));

  r.registerBuiltin("services.update", syncMethod([store](const Context& ctx, const std::string& raw) {
                      CrudParams p(raw);
                      auto ref = serviceRef(p);
                      auto svc = p.record<Service>("service", "Service");
                      // Nothing reads svc afterwards, so the target can be moved as well. Unlike
                      // services.add, an update turns no listener on.
                      store->updateService(ref.projectId, ref.serviceId, std::move(svc.name), std::move(svc.target),
                                           std::move(svc.endpoints));
                      rememberSurface(ctx, ref.projectId);
                      return modules::statusAnswer("ok");
                    }));

  r.registerBuiltin("services.set-name", syncMethod([store](const Context&, const std::string& raw) {
                      CrudParams p(raw);
                      auto ref = serviceRef(p);
                      store->setServiceName(ref.projectId, ref.serviceId, p.text("name"));
                      return modules::statusAnswer("ok");
                    }));

  r.registerBuiltin("services.set-target", syncMethod([store](const Context&, const std::string& raw) {
                      CrudParams p(raw);
                      auto ref = serviceRef(p);
                      // The target is read as an argument, before the store is entered, so a
                      // number instead of a string leaves the service as it was.
                      store->setServiceTarget(ref.projectId, ref.serviceId, p.text("target"));
                      return modules::statusAnswer("ok");
                    }));
}

}  // namespace wendrift::daemon
