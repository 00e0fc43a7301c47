// endpoints.*: add, remove, remove-by-url, update, the field setters, retry
// and state.
#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "bus/bus.hpp"
#include "configstore/store.hpp"
#include "daemon/crud_methods.hpp"
#include "daemon/crud_params.hpp"
#include "daemon/router.hpp"
#include "models/endpoint_state.hpp"

namespace wendrift::daemon {

namespace bj = boost::json;
using configstore::BasicAuth;
using configstore::Endpoint;
using configstore::HeaderEntry;
using configstore::Store;
using modules::RpcResult;

namespace {

// A method that changes the addressed endpoint and answers ok.
using EndpointEdit = std::function<void(Store&, const EndpointRef&, const CrudParams&)>;

// Parses the parameters, resolves the addressed endpoint, then runs the change, which reads its
// own extra fields from the same parameters. A throw from any of these steps skips the rest, so a
// refused change never records a surface. The handler shares ownership of the store.
modules::MethodHandler endpointChange(std::shared_ptr<Store> store, EndpointEdit change, bool remember = false) {
  return syncMethod([store = std::move(store), change = std::move(change), remember](const Context& ctx,
                                                                                      const std::string& raw) {
    CrudParams p(raw);
    auto ref = p.endpoint();
    change(*store, ref, p);
    if (remember) rememberSurface(ctx, ref.projectId);
    return modules::statusAnswer("ok");
  });
}

// Removes the endpoint with this URL, then its service when that is left
// empty, then the project when that was its only service.
RpcResult removeByURL(Store& store, const std::string& url) {
  // Refused before the search, so a missing url gets its own message and not a failed match.
  if (url.empty()) throw Error("url is required");
  auto found = store.findEndpointByURL(url);
  if (!found) throw errorf("No Public URL matching {}", goQuote(url));
  // The expected URL refuses the removal when the config changed in between.
  store.removeEndpoint(found->projectId, found->serviceId, found->index, found->endpoint.url);
  bj::object result{{"url", found->endpoint.url}, {"removed", true}};

  // Each step is its own store change; failures only leave their member out.
  try {
    // Read after the removal above, so an empty list means the removed endpoint was the last one.
    if (store.getService(found->projectId, found->serviceId)->endpoints.empty()) {
      size_t servicesBefore = 0;
      bool projectFound = false;
      try {
        // Counted before the service goes, so 1 means it is the project's only service. Counting
        // after the removal would need a comparison with 0 instead.
        servicesBefore = store.getProject(found->projectId)->project.services.size();
        projectFound = true;
      } catch (const std::exception&) {
      }
      // If this throws, the outer catch ends the clean-up: the project is kept and the answer
      // still reports the endpoint as removed.
      store.removeService(found->projectId, found->serviceId);
      result["service_removed"] = true;
      // Of two services, removing one leaves the project in place, because the count was 2. When
      // the project could not be read, projectFound is false and the project is kept as well.
      if (projectFound && servicesBefore == 1) {
        store.removeProject(found->projectId);
        result["project_removed"] = true;
      }
    }
  } catch (const std::exception&) {
  }
  return bj::value(json::sorted(std::move(result)));
}

}  // namespace

// Handlers that need the bus or the log capture deps; the others capture only the store. Either
// way the captured pointer keeps the store alive for as long as the router holds the handler.
void registerEndpointMethods(Router& r, const std::shared_ptr<const CrudDeps>& deps) {
  auto store = deps->store;

  // Written out instead of using endpointChange(), because no index exists yet and the listeners
  // may have to be switched on afterwards.
  r.registerBuiltin("endpoints.add", syncMethod([deps](const Context& ctx, const std::string& raw) {
                      CrudParams p(raw);
                      auto projectId = p.text("project_id"), serviceId = p.text("service_id");
                      auto endpoint = p.record<Endpoint>("endpoint", "Endpoint");
                      deps->store->addEndpoint(projectId, serviceId, endpoint);
                      rememberSurface(ctx, projectId);
                      std::shared_ptr<const configstore::Service> svc;
                      try {
                        // The service is needed for its target, which decides together with the
                        // endpoint whether the endpoint is proxied: a local endpoint of a tcp
                        // service is not.
                        svc = deps->store->getService(projectId, serviceId);
                      } catch (const std::exception&) {
                        // Removed in the meantime: nothing to serve.
                      }
                      if (svc) enableProxyForLocalEndpoints(*deps->store, {endpoint}, svc->target, deps->log);
                      return modules::statusAnswer("ok");
                    }));

  // The url is optional. Without it the index alone decides; with it the store refuses when the
  // endpoint at that index has another URL.
  r.registerBuiltin("endpoints.remove", endpointChange(store, [](Store& s, const EndpointRef& e, const CrudParams& p) {
                      s.removeEndpoint(e.projectId, e.serviceId, e.index, p.text("url"));
                    }));

  r.registerBuiltin("endpoints.remove-by-url", syncMethod([store](const Context&, const std::string& raw) {
                      return removeByURL(*store, CrudParams(raw).text("url"));
                    }));

  // Replaces the whole record, so fields left out of the request are not carried over from the old
  // endpoint. Unlike endpoints.add, this switches no proxy listener on.
  r.registerBuiltin("endpoints.update", endpointChange(
                                            store,
                                            [](Store& s, const EndpointRef& e, const CrudParams& p) {
                                              s.updateEndpoint(e.projectId, e.serviceId, e.index,
                                                               p.record<Endpoint>("endpoint", "Endpoint"));
                                            },
                                            true));

  // A missing flag reads as false, so a call without "enabled" switches the endpoint off. The same
  // holds for "proxy" and "inspect" below.
  r.registerBuiltin("endpoints.set-enabled", endpointChange(
                                                 store,
                                                 [](Store& s, const EndpointRef& e, const CrudParams& p) {
                                                   s.setEndpointEnabled(e.projectId, e.serviceId, e.index,
                                                                        p.flag("enabled"));
                                                 },
                                                 true));

  // The list replaces the stored one as a whole; there is no merging by header name.
  r.registerBuiltin("endpoints.set-headers",
                    endpointChange(store, [](Store& s, const EndpointRef& e, const CrudParams& p) {
                      s.setEndpointHeaders(e.projectId, e.serviceId, e.index, p.list<HeaderEntry>("headers"));
                    }));

  // The parameter is named "auth". A request that sends "basic_auth" instead reads as an empty
  // list and clears the stored entries.
  r.registerBuiltin("endpoints.set-basic-auth",
                    endpointChange(store, [](Store& s, const EndpointRef& e, const CrudParams& p) {
                      s.setEndpointBasicAuth(e.projectId, e.serviceId, e.index, p.list<BasicAuth>("auth"));
                    }));

  r.registerBuiltin("endpoints.set-proxy", endpointChange(store, [](Store& s, const EndpointRef& e, const CrudParams& p) {
                      s.setEndpointProxy(e.projectId, e.serviceId, e.index, p.flag("proxy"));
                    }));

  r.registerBuiltin("endpoints.set-scheme", endpointChange(store, [](Store& s, const EndpointRef& e, const CrudParams& p) {
                      s.setEndpointScheme(e.projectId, e.serviceId, e.index, p.text("scheme"));
                    }));

  r.registerBuiltin("endpoints.set-inspect",
                    endpointChange(store, [](Store& s, const EndpointRef& e, const CrudParams& p) {
                      s.setEndpointInspect(e.projectId, e.serviceId, e.index, p.flag("inspect"));
                    }));

  r.registerBuiltin("endpoints.set-url", syncMethod([deps](const Context& ctx, const std::string& raw) {
                      CrudParams p(raw);
                      auto e = p.endpoint();
                      // The store may clean the URL or make it unique, so the value it returns is
                      // what the caller must be told, not the one sent.
                      auto stored = deps->store->setEndpointURL(e.projectId, e.serviceId, e.index, p.text("url"));
                      rememberSurface(ctx, e.projectId);
                      // The store does not publish this change; published also when the URL stays.
                      deps->bus->publish(bus::topics::kConfigChanged);
                      return RpcResult(bj::value(json::sorted({{"status", "ok"}, {"url", bj::value(stored)}})));
                    }));

  r.registerBuiltin("endpoints.retry", syncMethod([deps](const Context& ctx, const std::string& raw) {
                      auto e = CrudParams(raw).endpoint();
                      // A default state, so the error, its code, the fatal mark and the tunnel URL
                      // of the failed attempt are all dropped.
                      models::EndpointState idle;
                      idle.updatedAt = now();
                      // The store keeps the Snapshot and policy sub-states.
                      deps->store->setEndpointState(e.projectId, e.serviceId, e.index, std::move(idle));
                      rememberSurface(ctx, e.projectId);
                      // Clears final errors and retry delays in the tunnel module.
                      deps->bus->publish(bus::topics::kConfigChanged);
                      return modules::statusAnswer("ok");
                    }));

  // Read-only: no surface is recorded and nothing is published. An index past the end answers the
  // idle default state, not an error.
  r.registerBuiltin("endpoints.state", syncMethod([store](const Context&, const std::string& raw) {
                      auto e = CrudParams(raw).endpoint();
                      return RpcResult(bj::value_from(store->getEndpointState(e.projectId, e.serviceId, e.index)));
                    }));
}

}  // namespace wendrift::daemon
