#include "app/run_daemon.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/cli.hpp"
#include "base/async.hpp"
#include "config/config.hpp"
#include "daemon/daemon.hpp"
#include "modules/analytics/analytics.hpp"
#include "modules/certificates/certificates.hpp"
#include "modules/inspector/inspector_module.hpp"
#include "modules/power/power.hpp"
#include "modules/stats/stats.hpp"
#include "modules/tunnel/backend/backend_client.hpp"
#include "modules/tunnel/backend/http_transport.hpp"
#include "surface/surface.hpp"

namespace wendrift::app {

namespace {

// Usage events go out as a plain POST: no account key, no surface User-Agent.
modules::analytics::Sender analyticsSender(const Logger& log) {
  std::shared_ptr<tunnel::HttpTransport> transport;
  std::string unusable;
  try {
    transport = std::make_shared<tunnel::HttpTransport>();
  } catch (const std::exception& e) {
    unusable = e.what();
    log.warn("usage events disabled", {{"error", unusable}});
  }
  return [transport, unusable](Context ctx, std::string url, std::string key, std::string body) -> async::Task<void> {
    if (!transport) throw Error(unusable);
    tunnel::HttpRequest req;
    req.method(boost::beast::http::verb::post);
    req.url = url;
    req.set(boost::beast::http::field::content_type, "application/json");
    req.set("x-api-key", key);
    req.body() = std::move(body);
    req.prepare_payload();
    co_await transport->roundTrip(ctx, std::move(req));
  };
}

}  // namespace

void runDaemon(bool devMode, bool jsonLogs, bool verbose, bool startAllOnBoot) {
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

  auto certificates = std::make_shared<modules::certificates::CertificatesModule>();
  auto stats = std::make_shared<modules::stats::StatsModule>();
  auto power = std::make_shared<modules::power::PowerModule>();
  auto inspector = std::make_shared<inspector::InspectorModule>();

  async::Runtime rt(2, 2);
  rt.start();
  modules::analytics::AnalyticsOptions analyticsOpts;
  analyticsOpts.baseURL = tunnel::BackendClientOptions::fromEnvironment(devMode, version).baseURL;
  analyticsOpts.ingestionKey = config::buildIngestionKey();
  auto analytics =
      std::make_shared<modules::analytics::AnalyticsModule>(rt.executor(), analyticsSender(log), analyticsOpts);

  std::vector<std::shared_ptr<modules::Module>> coreMods{certificates, analytics, power, stats, inspector};
  std::vector<std::shared_ptr<modules::Module>> tunnelMods;
  auto d = std::make_shared<daemon::Daemon>(cfg, coreMods, tunnelMods, version, analytics, log, rt.executor());
  d->setStartAllOnBoot(startAllOnBoot);
  try {
    boost::asio::co_spawn(rt.executor(), d->run(Context()), boost::asio::use_future).get();
  } catch (const std::exception& e) {
    fatal(e);
  }
  rt.stop();
}

}  // namespace wendrift::app
