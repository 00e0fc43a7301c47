#include "app/run_daemon.hpp"

#include <unistd.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/cli.hpp"
#include "base/async.hpp"
#include "base/event_loops.hpp"
#include "base/heap.hpp"
#include "base/spawn.hpp"
#include "config/config.hpp"
#include "daemon/daemon.hpp"
#include "modules/analytics/analytics.hpp"
#include "modules/analytics/http_sender.hpp"
#include "modules/bonjour/bonjour_module.hpp"
#include "modules/certificates/certificates.hpp"
#include "modules/inspector/inspector_module.hpp"
#include "modules/power/power.hpp"
#include "modules/proxy/proxy_module.hpp"
#include "modules/stats/stats.hpp"
#include "modules/tunnel/backend/backend_client.hpp"
#include "modules/tunnel/engine/tunnel_module.hpp"
#include "surface/surface.hpp"

namespace wendrift::app {

namespace {
// How long tasks that outlive the shutdown (closing connections, cancelled
// timers) may run before the loops stop.
constexpr auto kTaskDrainLimit = std::chrono::seconds(1);
}  // namespace

void runDaemon(bool devMode, bool jsonLogs, bool verbose, bool startAllOnBoot) {
  keepRequestBuffersInTheHeap();
  config::Config cfg;
  try {
    cfg = config::make(devMode);
  } catch (const std::exception& e) {
    fatal(e);
  }
  auto version = std::make_shared<config::VersionInfo>(config::buildClientVersion(), config::buildDistribution());
  surface::setBuild(version->cliVersion(), version->distribution());

  LogOptions logOpts;
  logOpts.level = devMode || verbose ? LogLevel::Debug : LogLevel::Info;
  logOpts.json = jsonLogs;
  logOpts.color = !jsonLogs && ::isatty(STDERR_FILENO);
  Logger log(makeFileSink(stderr), logOpts);
  async::setTaskFailureLog(log);

  // Declared before everything that holds its I/O objects, so it is
  // destroyed after them: loops stop, tasks end, modules go, then the loops.
  async::Runtime rt(2, 2);
  async::EventLoops loops(async::defaultEventLoopCount());
  {
    // Key generation shares the daemon's blocking pool rather than starting threads of its own.
    auto certificates =
        std::make_shared<modules::certificates::CertificatesModule>(modules::certificates::CertificatesOptions{}, &rt.blocking());
    auto stats = std::make_shared<modules::stats::StatsModule>();
    auto power = std::make_shared<modules::power::PowerModule>();
    auto inspector = std::make_shared<inspector::InspectorModule>();
    modules::proxy::ProxyOptions proxyOpts;
    proxyOpts.loops = loops.executors();
    proxyOpts.startLoops = [&loops] { loops.start(); };
    auto proxy = std::make_shared<modules::proxy::ProxyModule>(certificates, inspector, stats, proxyOpts);
    auto bonjour = std::make_shared<modules::bonjour::BonjourModule>();

    rt.start();
    modules::analytics::AnalyticsOptions analyticsOpts;
    analyticsOpts.baseURL = tunnel::BackendClientOptions::fromEnvironment(devMode, version).baseURL;
    analyticsOpts.ingestionKey = config::buildIngestionKey();
    auto analytics = std::make_shared<modules::analytics::AnalyticsModule>(
        rt.executor(), modules::analytics::makeHttpSender(), analyticsOpts);

    std::vector<std::shared_ptr<modules::Module>> coreMods{certificates, analytics, power, stats, inspector, proxy, bonjour};
    tunnel::engine::TunnelModuleOptions tunnelOpts;
    tunnelOpts.executor = rt.executor();
    tunnelOpts.inspector = inspector;
    tunnelOpts.stats = stats;
    // Each edge connection's transport and the forwarding of its streams run
    // on one data loop, taken in turn.
    tunnelOpts.connection.dataLoop = [&loops, executors = loops.executors(),
                                      next = std::make_shared<std::atomic<std::size_t>>(0)] {
      loops.start();
      return executors[next->fetch_add(1) % executors.size()];
    };
    // The daemon is made after its modules, so the module reaches it through this.
    auto daemonRef = std::make_shared<std::weak_ptr<daemon::Daemon>>();
    tunnelOpts.startAllProjects = [daemonRef] {
      if (auto d = daemonRef->lock()) d->startAllProjects();
    };
    std::vector<std::shared_ptr<modules::Module>> tunnelMods{
        std::make_shared<tunnel::engine::TunnelModule>(tunnelOpts)};
    auto d = std::make_shared<daemon::Daemon>(cfg, coreMods, tunnelMods, version, analytics, log, rt.executor());
    *daemonRef = d;
    d->setStartAllOnBoot(startAllOnBoot);
    try {
      boost::asio::co_spawn(rt.executor(), d->run(Context()), boost::asio::use_future).get();
    } catch (const std::exception& e) {
      fatal(e);
    }
    // What is still queued runs to its end here, so the objects those tasks
    // hold are released while their loop exists.
    async::stopTogether(rt, loops, kTaskDrainLimit);
  }
}

}  // namespace wendrift::app
