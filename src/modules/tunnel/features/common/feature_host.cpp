/*
 * Gives the features one access point to the module's parts and passes calls on to them, skipping
 * the optional ones that are not set. The parts are fixed at construction; only the module context
 * changes later, so it alone is guarded by the mutex.
 */
#include "modules/tunnel/features/common/feature_host.hpp"

#include "base/error.hpp"
#include "bus/bus.hpp"
#include "surface/surface.hpp"

namespace wendrift::tunnel::features {

FeatureHost::FeatureHost(Parts parts) : parts_(std::move(parts)) {}

std::string FeatureHost::credential() const { return parts_.credential ? parts_.credential() : std::string(); }

std::string FeatureHost::rpcCredential() const {
  std::string key = credential();
  // The key is looked up anew for each call, so a changed setting applies to the next one.
  if (key.empty()) throw Error("no account key is set");
  return key;
}

void FeatureHost::setModuleContext(Context ctx) {
  std::lock_guard lk(mu_);
  moduleCtx_ = std::move(ctx);
}

Context FeatureHost::moduleContext() const {
  std::lock_guard lk(mu_);
  // Returns a copy made under the lock, so a caller keeps its context even if a new one is set
  // meanwhile.
  return moduleCtx_;
}

Context FeatureHost::callContext(const Context& caller) const { return surface::carry(moduleContext(), caller); }

void FeatureHost::notify(const std::string& method, boost::json::value params) const {
  if (parts_.notify) parts_.notify(method, std::move(params));
}

void FeatureHost::capture(modules::CaptureEvent event) const {
  if (parts_.analytics) parts_.analytics->capture(std::move(event));
}

void FeatureHost::publish(const std::string& topic, boost::json::value data) const {
  if (parts_.bus) parts_.bus->publish(topic, std::move(data));
}

void FeatureHost::startAllProjects() const {
  if (parts_.startAllProjects) parts_.startAllProjects();
}

}  // namespace wendrift::tunnel::features
