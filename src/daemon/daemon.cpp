/*
 * Takes the process from start-up to an orderly stop as one coroutine on a strand. It takes the
 * instance lock, builds the bus, store, router and RPC server, initialises and starts the modules,
 * then waits until the server ends, a signal arrives or the run context is cancelled. Each of
 * these leads into the same shutdown, which stops the modules before the server. In quick-only
 * mode an empty store starts a grace timer that cancels the run context. Timer and client
 * callbacks can arrive on other threads, hence the atomic flags and the mutex around the timer.
 */
#include "daemon/daemon.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "base/spawn.hpp"
#include "configstore/atomic_write.hpp"
#include "configstore/store.hpp"
#include "configstore/validate.hpp"
#include "daemon/device_identity.hpp"
#include "daemon/single_instance.hpp"
#include "sudo/sudo.hpp"

namespace wendrift::daemon {

namespace asio = boost::asio;
using namespace std::chrono;

// Only stores its arguments. The bus, store, router and server are created during run(), so
// store() returns null until then.
Daemon::Daemon(config::Config cfg, std::vector<std::shared_ptr<modules::Module>> coreMods,
               std::vector<std::shared_ptr<modules::Module>> tunnelMods, std::shared_ptr<config::VersionInfo> version,
               std::shared_ptr<modules::EventCapturer> analytics, Logger log, asio::any_io_executor ex,
               DaemonOptions opts)
    : cfg_(std::move(cfg)),
      coreMods_(std::move(coreMods)),
      tunnelMods_(std::move(tunnelMods)),
      version_(std::move(version)),
      analytics_(std::move(analytics)),
      log_(std::move(log)),
      ex_(std::move(ex)),
      opts_(opts) {}

// Collects the names before deleting, so the directory is not changed while it is being read. A
// directory that cannot be opened means nothing to sweep.
void Daemon::sweepOrphanQuickProjects(const std::string& projectsDir) {
  DIR* d = ::opendir(projectsDir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (auto& n : names) {
    if (!configstore::isQuickProjectID(n) || !n.ends_with(".yml")) continue;
    std::string path = projectsDir + "/" + n;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is removed itself and its target is left
    // alone.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    ::unlink(path.c_str());
  }
}

async::Task<void> Daemon::run(Context parent) {
  // The life cycle's waits race several operations; on a strand their
  // completions never run on two threads at once.
  // Named locals: g++ 12 destroys temporaries inside a co_await expression
  // twice. The strand is wrapped as the coroutines' executor type here, not
  // inside co_spawn: with g++ 12 that wrapper's shared state was released
  // while the spawned run still used it.
  asio::any_io_executor strand = asio::make_strand(ex_);
  auto life = runOnStrand(std::move(parent));
  // An exception from start-up is rethrown here and so reaches the caller of run().
  co_await asio::co_spawn(strand, std::move(life), asio::use_awaitable);
}

async::Task<void> Daemon::runOnStrand(Context parent) {
  // Keeps the object alive until the life cycle ends, even if the caller drops its pointer. It
  // requires that the Daemon is owned by a shared_ptr.
  auto self = shared_from_this();
  // 1. The run context.
  auto [ctx, cancel] = Context::withCancel(parent);
  // Kept so that onAutoExitTimer() can end the wait below.
  cancel_ = cancel;
  startedAt_ = steady_clock::now();

  // 2-4. Directories, the single-instance lock, leftovers of an earlier run.
  // Nothing is written before the lock is held: concurrent starts would
  // otherwise each make their own identity and root.
  cfg_.ensureDirs();
  std::string lockPath = cfg_.dataDir + "/daemon.lock";
  instanceLock_ = co_await acquireLock(cfg_.rpcAddress(), cfg_.socketPath, lockPath);
  // Needs the lock as well: without it, this would delete the quick projects of a daemon that is
  // still running.
  sweepOrphanQuickProjects(cfg_.projectsDir);
  configstore::removeWriteTemporaries(std::filesystem::path(cfg_.configFile).parent_path().string());
  configstore::removeWriteTemporaries(cfg_.projectsDir);

  // 5-6. Bus and store.
  bus_ = std::make_shared<bus::EventBus>();
  store_ = std::make_shared<configstore::Store>(cfg_.configFile, cfg_.projectsDir, bus_, log_);
  // Set before the first load, so that load already runs in quick-only mode; startAllProjects()
  // lifts it later.
  if (!startAllOnBoot_) store_->setAllStarted(false);
  store_->load();

  // 7-8. Router, built-ins and the server.
  router_ = std::make_shared<Router>();
  registerBuiltins();
  RPCServerOptions rpcOpts;
  rpcOpts.slowThreshold = opts_.slowRPCThreshold;
  if (auto [uid, gid] = sudo::sudoIds(); uid >= 0) rpcOpts.extraAllowedUids.insert(uid);
  rpc_ = std::make_shared<RPCServer>(ex_, router_->handler(), log_, rpcOpts);
  // The daemon owns the server and the server owns this callback, so a strong pointer would form a
  // cycle and neither would be freed.
  std::weak_ptr<Daemon> weak = self;
  rpc_->setOnClientGone([weak](std::vector<std::string> ids) {
    if (auto d = weak.lock()) d->cleanupQuickProjects(ids);
  });

  // 9-10. Modules: Init in list order, then the tunnel module.
  modules::Deps deps;
  deps.store = store_;
  deps.bus = bus_;
  deps.config = std::make_shared<const config::Config>(cfg_);
  deps.version = version_;
  deps.log = log_;
  deps.notify = [rpc = rpc_](const std::string& method, std::optional<boost::json::value> params) {
    rpc->notify(method, std::move(params));
  };
  deps.hasClients = [rpc = rpc_] { return rpc->clientCount() > 0; };
  deps.analytics = analytics_;
  std::vector<std::shared_ptr<modules::Module>> all = coreMods_;
  all.insert(all.end(), tunnelMods_.begin(), tunnelMods_.end());
  for (auto& m : all) {
    // A failing init is not caught and ends start-up, unlike a failing start further down, which
    // is only logged.
    co_await m->init(ctx, deps);
    router_->registerModule(m);
    // Done right after this module's init, so the modules that follow find the identity in place.
    // The check after the loop covers a list without such a module.
    if (m->name() == "certificates") ensureDeviceIdentity(*store_, log_);
  }
  if (std::none_of(all.begin(), all.end(), [](auto& m) { return m->name() == "certificates"; }))
    ensureDeviceIdentity(*store_, log_);

  // 11. Serve on a task of its own.
  auto [serverCtx, serverDone] = Context::withCancel(Context());
  // Must be set before serve() is spawned, as serve() calls it when it ends. Its context has no
  // parent, so cancelling the run context does not look like the server ending.
  serverDone_ = serverDone;
  async::spawn(ex_, "rpc serve", serve(ctx), log_);
  co_await rpc_->waitListening();
  // A daemon nobody can reach has not started.
  if (auto failure = rpc_->listenFailure()) throw *failure;

  // 12-14. Forwarders, then Start: the tunnel module first.
  forwardEventsToClients();
  co_await startTunnelModules(ctx);
  for (auto& m : coreMods_) {
    // attempt() turns an exception into a result, so one module that fails to start does not hold
    // back the rest.
    auto started = co_await async::attempt(m->start(ctx));
    if (!started) log_.error("module start failed", {{"module", m->name()}, {"error", started.error().message()}});
  }

  {
    using namespace asio::experimental::awaitable_operators;
    // Signals are the daemon's own from before it says it started: one sent
    // on seeing that line would otherwise end it without a shutdown.
    asio::signal_set signals(ex_);
    // Left empty, the set still takes part in the wait below but no signal completes it.
    if (opts_.handleSignals) {
      signals.add(SIGINT);
      signals.add(SIGTERM);
    }

    // 15-17.
    if (startAllOnBoot_)
      allStarted_ = true;
    else
      maybeScheduleAutoExit();
    log_.info("daemon started", {{"address", cfg_.rpcAddress()},
                                 {"projects", static_cast<std::int64_t>(store_->getProjects().size())},
                                 {"all_started", allStarted_.load()}});
    if (cfg_.devMode) log_.info("running in development mode");
    if (analytics_) analytics_->capture({"daemon start", "event", {}});

    // 18-19. Wait for the first reason to stop.
    auto result = co_await (async::waitDone(serverCtx) ||
                            signals.async_wait(asio::as_tuple(asio::use_awaitable)) || async::waitDone(ctx));
    // The index follows the order of the operands: 0 for the server, 1 for a signal, 2 for the run
    // context. A server that ended without an error is not logged.
    if (result.index() == 0 && serverError_) log_.error("RPC server error", {{"error", serverError_->message()}});
    if (result.index() == 1) {
      auto [ec, signo] = std::get<1>(result);
      // An error code here means the wait was cancelled, so there is no signal to report.
      if (!ec) log_.info("received signal", {{"signal", signo == SIGINT ? "interrupt" : "terminated"}});
    }
  }

  // 20.
  co_await shutdown();
}

async::Task<void> Daemon::serve(Context ctx) {
  auto self = shared_from_this();
  auto served = co_await async::attempt(rpc_->listenAndServe(ctx, cfg_.rpcAddress()));
  // Stored before serverDone_() wakes the life cycle, which reads it. Because of attempt(), that
  // wake-up happens after a failure too.
  if (!served) serverError_ = served.error();
  serverDone_();
}

void Daemon::forwardEventsToClients() {
  for (const char* topic : {bus::topics::kConfigChanged, bus::topics::kEndpointStateChanged,
                            bus::topics::kSnapshotFolderResult, bus::topics::kSnapshotFolderProgress}) {
    // The topic doubles as the method name of the notification. The subscription holds the server,
    // not the daemon.
    bus_->subscribe(topic, [rpc = rpc_](const bus::Event& e) { rpc->notify(e.topic, e.data); });
  }
}

async::Task<void> Daemon::startTunnelModules(Context ctx) {
  // exchange() returns the old value, so only the first caller goes on. The flag therefore means
  // that starting has begun, not that it has finished.
  if (tunnelStarted_.exchange(true)) co_return;
  log_.info("starting tunnel module");
  for (auto& m : tunnelMods_) {
    auto started = co_await async::attempt(m->start(ctx));
    if (!started) log_.error("module start failed", {{"module", m->name()}, {"error", started.error().message()}});
  }
}

async::Task<void> Daemon::stopModule(const std::shared_ptr<modules::Module>& m) {
  // A context of its own, because the run context may already be cancelled by now and would cut
  // the stop short.
  auto [ctx, cancel] = Context::withTimeout(Context(), opts_.moduleStopTimeout);
  try {
    co_await async::withContext(ctx, m->stop(ctx));
  } catch (const std::exception& e) {
    // Logged and not rethrown, so the remaining modules still get their stop.
    log_.error("module stop failed", {{"module", m->name()}, {"error", e.what()}});
  }
  cancel();
}

async::Task<void> Daemon::shutdown() {
  // Set first: clients that go away during the shutdown must no longer trigger
  // cleanupQuickProjects().
  shuttingDown_ = true;
  log_.info("shutting down");
  std::vector<std::shared_ptr<modules::Module>> stopped;
  auto isStopped = [&](const std::shared_ptr<modules::Module>& m) {
    return std::find(stopped.begin(), stopped.end(), m) != stopped.end();
  };
  std::vector<std::shared_ptr<modules::Module>> all = tunnelMods_;
  all.insert(all.end(), coreMods_.begin(), coreMods_.end());
  // Modules that ask for an early stop go first, in list order; the others follow in reverse,
  // tunnel before core. With started tunnel modules A, B and core modules C, D, of which C is
  // early, the order is C, B, A, D.
  for (auto& m : all) {
    auto* early = dynamic_cast<modules::EarlyShutdownModule*>(m.get());
    if (early && early->stopEarlyDuringShutdown()) {
      co_await stopModule(m);
      stopped.push_back(m);
    }
  }
  if (tunnelStarted_)
    for (auto it = tunnelMods_.rbegin(); it != tunnelMods_.rend(); ++it)
      if (!isStopped(*it)) co_await stopModule(*it);
  for (auto it = coreMods_.rbegin(); it != coreMods_.rend(); ++it)
    if (!isStopped(*it)) co_await stopModule(*it);
  {
    std::lock_guard lock(autoExitMu_);
    if (autoExitTimer_) autoExitTimer_->cancel();
    autoExitTimer_.reset();
  }
  // After the modules, since they hold the server through deps.notify and may still use it while
  // stopping.
  co_await rpc_->stop();
  sudo::fixTreeOwnership(cfg_.dataDir);
  log_.info("daemon stopped");
}

// Called once after start-up and again after each clean-up that deleted something. Does nothing
// once all projects are started.
void Daemon::maybeScheduleAutoExit() {
  if (allStarted_ || !store_) return;
  auto count = store_->getProjects().size();
  std::lock_guard lock(autoExitMu_);
  if (count > 0) {
    if (autoExitTimer_) autoExitTimer_->cancel();
    autoExitTimer_.reset();
    return;
  }
  // A pending timer is not restarted, so the grace period counts from when the store was first
  // found empty.
  if (autoExitTimer_) return;
  log_.info("no quick projects remain; scheduling auto-exit",
            {{"grace", duration_cast<nanoseconds>(opts_.autoExitGrace)}});
  auto timer = std::make_shared<asio::steady_timer>(ex_, opts_.autoExitGrace);
  autoExitTimer_ = timer;
  std::weak_ptr<Daemon> weak = shared_from_this();
  // The handler holds the timer so that it outlives a reset of autoExitTimer_, but only a weak
  // pointer to the daemon, so that waiting does not prolong its life.
  timer->async_wait([weak, timer](boost::system::error_code ec) {
    if (ec) return;
    if (auto d = weak.lock()) d->onAutoExitTimer();
  });
}

void Daemon::onAutoExitTimer() {
  {
    std::lock_guard lock(autoExitMu_);
    autoExitTimer_.reset();
  }
  // Checked again because a project may have been added during the grace period, and cancelling a
  // timer cannot recall a handler that is already queued.
  if (allStarted_ || !store_->getProjects().empty()) return;
  log_.info("auto-exit: no quick projects after grace period");
  cancel_();
}

void Daemon::startAllProjects() {
  bool expected = false;
  // Only the call that flips the flag from false goes on; repeated calls, or a daemon that booted
  // with everything started, return here.
  if (!allStarted_.compare_exchange_strong(expected, true)) return;
  log_.info("starting all saved projects");
  {
    std::lock_guard lock(autoExitMu_);
    if (autoExitTimer_) autoExitTimer_->cancel();
    autoExitTimer_.reset();
  }
  // Has to precede the reload, which is what brings in the saved projects under the new mode.
  store_->setAllStarted(true);
  try {
    store_->reload();
  } catch (const std::exception& e) {
    log_.error("reload after start-all failed", {{"error", e.what()}});
  }
}

void Daemon::cleanupQuickProjects(const std::vector<std::string>& ids) {
  if (ids.empty() || shuttingDown_) return;
  bool deleted = false;
  for (auto& id : ids) {
    // Saved projects are skipped, so a departing client can only take quick ones with it.
    if (!configstore::isQuickProjectID(id)) continue;
    // The id becomes a path: checked again before anything is deleted.
    try {
      configstore::validateProjectID(id);
    } catch (const std::exception&) {
      continue;
    }
    // Counts only files that were really removed. With three ids and one file present, there is
    // still one reload, after the loop.
    if (::unlink((cfg_.projectsDir + "/" + id + ".yml").c_str()) == 0) deleted = true;
  }
  if (!deleted) return;
  try {
    store_->reload();
  } catch (const std::exception& e) {
    log_.error("reload after quick-tunnel cleanup failed", {{"error", e.what()}});
  }
  // Follows the reload, so that the count it takes no longer includes the deleted projects.
  maybeScheduleAutoExit();
}

}  // namespace wendrift::daemon
