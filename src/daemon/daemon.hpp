#pragma once
// The daemon's life cycle: start-up in order, the wait, and the shutdown in
// order; quick-only mode with its auto-exit; clean-up of a closed client's
// quick projects.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "bus/bus.hpp"
#include "config/config.hpp"
#include "daemon/router.hpp"
#include "daemon/rpc_server.hpp"
#include "daemon/single_instance.hpp"
#include "modules/module.hpp"

namespace wendrift::configstore {
class Store;
}

namespace wendrift::daemon {

struct DaemonOptions {
  std::chrono::steady_clock::duration autoExitGrace = std::chrono::seconds(2);
  std::chrono::steady_clock::duration moduleStopTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration slowRPCThreshold = std::chrono::seconds(5);
  // Catch SIGINT and SIGTERM once running (off in tests that run in-process).
  bool handleSignals = true;
};

inline constexpr int kProtocolVersion = 1;

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  Daemon(config::Config cfg, std::vector<std::shared_ptr<modules::Module>> coreMods,
         std::vector<std::shared_ptr<modules::Module>> tunnelMods, std::shared_ptr<config::VersionInfo> version,
         std::shared_ptr<modules::EventCapturer> analytics, Logger log, boost::asio::any_io_executor ex,
         DaemonOptions opts = {});

  void setStartAllOnBoot(bool v) { startAllOnBoot_ = v; }
  // The whole life cycle; returns after an orderly shutdown, throws when
  // start-up fails.
  async::Task<void> run(Context ctx);

  // Ends quick-only mode (projects.start-all).
  void startAllProjects();
  async::Task<void> startTunnelModules(Context ctx);
  void maybeScheduleAutoExit();
  void cleanupQuickProjects(const std::vector<std::string>& ids);
  static void sweepOrphanQuickProjects(const std::string& projectsDir);

  // For the built-in methods.
  std::shared_ptr<configstore::Store> store() const { return store_; }
  const config::Config& config() const { return cfg_; }

 private:
  friend class Builtins;
  void registerBuiltins();
  void forwardEventsToClients();
  async::Task<void> runOnStrand(Context ctx);
  async::Task<void> shutdown();
  async::Task<void> stopModule(const std::shared_ptr<modules::Module>& m);
  async::Task<void> serve(Context ctx);
  void onAutoExitTimer();

  config::Config cfg_;
  std::vector<std::shared_ptr<modules::Module>> coreMods_, tunnelMods_;
  std::shared_ptr<config::VersionInfo> version_;
  std::shared_ptr<modules::EventCapturer> analytics_;
  Logger log_;
  boost::asio::any_io_executor ex_;
  DaemonOptions opts_;

  std::shared_ptr<bus::EventBus> bus_;
  std::shared_ptr<configstore::Store> store_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<RPCServer> rpc_;

  InstanceLock instanceLock_;
  CancelFunc cancel_;
  CancelFunc serverDone_;
  std::optional<Error> serverError_;
  std::chrono::steady_clock::time_point startedAt_;
  std::atomic<bool> tunnelStarted_{false};
  std::atomic<bool> allStarted_{false};
  std::atomic<bool> shuttingDown_{false};
  bool startAllOnBoot_ = true;
  std::mutex autoExitMu_;
  std::shared_ptr<boost::asio::steady_timer> autoExitTimer_;
};

}  // namespace wendrift::daemon
