#pragma once
// What the project, service and endpoint methods share.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configstore/records.hpp"
#include "daemon/crud.hpp"
#include "modules/module.hpp"

namespace wendrift::daemon {

struct CrudDeps {
  std::shared_ptr<configstore::Store> store;
  std::shared_ptr<bus::EventBus> bus;
  Logger log;
};

// A method that never suspends: (call context, raw params).
using SyncMethod = std::function<modules::RpcResult(const Context&, const std::string&)>;
modules::MethodHandler syncMethod(SyncMethod method);

// The caller's surface, for the tunnel registration that follows the change.
void rememberSurface(const Context& ctx, const std::string& projectId);
// Switches on the listeners that the proxied local endpoints among these
// need; a failure is only logged.
void enableProxyForLocalEndpoints(configstore::Store& store, const std::vector<configstore::Endpoint>& endpoints,
                                  std::string_view target, const Logger& log);

void registerProjectMethods(Router& router, const std::shared_ptr<const CrudDeps>& deps);
void registerServiceMethods(Router& router, const std::shared_ptr<const CrudDeps>& deps);
void registerEndpointMethods(Router& router, const std::shared_ptr<const CrudDeps>& deps);

}  // namespace wendrift::daemon
