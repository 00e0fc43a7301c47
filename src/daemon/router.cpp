/*
 * Finds the handler for a method name and awaits it. Built-ins are tried before modules, so a
 * built-in named tunnel.status hides that method of a tunnel module.
 */
#include "daemon/router.hpp"

#include <mutex>

#include "base/error.hpp"

namespace wendrift::daemon {

void Router::registerBuiltin(const std::string& name, modules::MethodHandler handler) {
  std::unique_lock lock(mu_);
  builtins_[name] = std::move(handler);
}

void Router::registerModule(std::shared_ptr<modules::Module> module) {
  std::unique_lock lock(mu_);
  // std::move is only a cast, so name() still reads a live pointer before the assignment empties
  // it.
  modules_[module->name()] = std::move(module);
}

modules::Task<modules::RpcResult> Router::dispatch(const Context& ctx, const std::string& method,
                                                    const std::string& params) {
  // Registration is finished before serving starts, so the entry is looked
  // up under the lock and called after it is released.
  modules::MethodHandler builtin;
  std::shared_ptr<modules::Module> module;
  {
    std::shared_lock lock(mu_);
    if (auto it = builtins_.find(method); it != builtins_.end()) {
      builtin = it->second;
    } else if (auto dot = method.find('.'); dot != std::string::npos) {
      // For tunnel.snapshot.publish this looks up tunnel; the module still receives the whole
      // name.
      if (auto m = modules_.find(method.substr(0, dot)); m != modules_.end()) module = m->second;
    }
  }
  // The local copy outlives the await, keeping the captures of a coroutine lambda alive while it
  // is suspended.
  if (builtin) co_return co_await builtin(ctx, method, params);
  if (module) co_return co_await module->handleRPC(ctx, method, params);
  throw errorf("Method not found: {}", method);
}

modules::MethodHandler Router::handler() {
  // Captures a plain pointer, so the router must outlive the returned handler.
  return [this](const Context& ctx, const std::string& method, const std::string& params) {
    return dispatch(ctx, method, params);
  };
}

}  // namespace wendrift::daemon
