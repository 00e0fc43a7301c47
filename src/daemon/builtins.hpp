#pragma once
// The daemon's own methods: status, stop, reload, quick-only mode, quick
// registration, listings, settings, agent access and the desktop version.
// One member per method; register() enters them into the router from one
// table.

#include <memory>
#include <string>

#include "base/context.hpp"
#include "modules/module.hpp"

namespace wendrift::daemon {

class Daemon;
class Router;

class Builtins : public std::enable_shared_from_this<Builtins> {
 public:
  explicit Builtins(std::weak_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}

  void registerAll(Router& router);

  modules::RpcResult stop(const Context& ctx, const std::string& params);
  modules::RpcResult status(const Context& ctx, const std::string& params);
  modules::RpcResult reload(const Context& ctx, const std::string& params);
  modules::RpcResult startAll(const Context& ctx, const std::string& params);
  modules::RpcResult registerQuick(const Context& ctx, const std::string& params);
  modules::RpcResult listProjects(const Context& ctx, const std::string& params);
  modules::RpcResult listServices(const Context& ctx, const std::string& params);
  modules::RpcResult showConfig(const Context& ctx, const std::string& params);
  modules::RpcResult configPath(const Context& ctx, const std::string& params);
  modules::RpcResult setDesktopVersion(const Context& ctx, const std::string& params);
  modules::RpcResult setMCP(const Context& ctx, const std::string& params);

 private:
  using Method = modules::RpcResult (Builtins::*)(const Context&, const std::string&);
  static modules::Task<modules::RpcResult> call(std::shared_ptr<Builtins> self, Method method, Context ctx,
                                                std::string params);
  // The daemon, or Error once it is gone: the router may outlive it.
  std::shared_ptr<Daemon> daemon() const;

  std::weak_ptr<Daemon> daemon_;
};

}  // namespace wendrift::daemon
