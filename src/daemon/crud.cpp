/*
 * Turns plain functions into router handlers and enters the project, service and endpoint methods
 * with one shared set of dependencies. It also holds two helpers for those methods: one records
 * which surface touched a project, the other switches on the proxy listeners that new local
 * endpoints need.
 */
#include "daemon/crud.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "configstore/store.hpp"
#include "daemon/crud_methods.hpp"
#include "daemon/router.hpp"
#include "surface/surface.hpp"

namespace wendrift::daemon {

namespace bj = boost::json;
using modules::RpcResult;
using modules::Task;

namespace {

// The method is held by value in the frame, so a replaced registration
// cannot pull it away from a call in progress.
Task<RpcResult> runSync(SyncMethod method, Context ctx, std::string params) { co_return method(ctx, params); }

}  // namespace

// Each call copies the method, context and parameters into the coroutine frame, so nothing there
// refers to the caller's arguments.
modules::MethodHandler syncMethod(SyncMethod method) {
  return [method = std::move(method)](const Context& ctx, const std::string&, const std::string& params) {
    return runSync(method, ctx, params);
  };
}

void rememberSurface(const Context& ctx, const std::string& projectId) {
  surface::remember(projectId, surface::fromContext(ctx));
}

void enableProxyForLocalEndpoints(configstore::Store& store, const std::vector<configstore::Endpoint>& endpoints,
                                  std::string_view target, const Logger& log) {
  bool http = false, https = false;
  for (const auto& e : endpoints) {
    if (e.type() != configstore::kTypeLocal || !configstore::isProxied(e, target)) continue;
    (e.frontendScheme() == "https" ? https : http) = true;
  }
  // Without a proxied local endpoint the settings stay untouched.
  if (!http && !https) return;
  try {
    store.enableProxies(http, https);
  } catch (const std::exception& e) {
    // The endpoint is already stored at this point, so a failure here is logged and does not fail
    // the call.
    log.warn("could not auto-enable proxy for new local endpoint", {{"error", e.what()}});
  }
}

void registerCRUD(Router& router, std::shared_ptr<configstore::Store> store, std::shared_ptr<bus::EventBus> bus,
                  Logger log) {
  auto deps = std::make_shared<const CrudDeps>(CrudDeps{std::move(store), std::move(bus), std::move(log)});
  registerProjectMethods(router, deps);
  registerServiceMethods(router, deps);
  registerEndpointMethods(router, deps);
}

}  // namespace wendrift::daemon
