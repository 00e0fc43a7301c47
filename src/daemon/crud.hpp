#pragma once
// The methods that change projects, services and endpoints and read an
// endpoint's runtime state.

#include <memory>

#include "base/log.hpp"

namespace wendrift::configstore {
class Store;
}
namespace wendrift::bus {
class EventBus;
}

namespace wendrift::daemon {

class Router;

void registerCRUD(Router& router, std::shared_ptr<configstore::Store> store, std::shared_ptr<bus::EventBus> bus,
                  Logger log);

}  // namespace wendrift::daemon
