#pragma once
// Maps a method name to a built-in handler (by whole name) or to a module
// (by the text before the first dot).

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "modules/module.hpp"

namespace wendrift::daemon {

class Router {
 public:
  // A later registration of the same name replaces the earlier.
  void registerBuiltin(const std::string& name, modules::MethodHandler handler);
  void registerModule(std::shared_ptr<modules::Module> module);
  // Throws "Method not found: %s" when nothing matches.
  modules::Task<modules::RpcResult> dispatch(const Context& ctx, const std::string& method, const std::string& params);
  // dispatch as a MethodHandler for the server.
  modules::MethodHandler handler();

 private:
  std::shared_mutex mu_;
  std::map<std::string, modules::MethodHandler> builtins_;
  std::map<std::string, std::shared_ptr<modules::Module>> modules_;
};

}  // namespace wendrift::daemon
