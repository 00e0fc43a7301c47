#pragma once
// The local reverse proxy as a daemon module: two listeners that follow the
// settings, retried while their port is taken, the route table and the
// certificate cache kept current, and the proxy.* methods.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "bus/bus.hpp"
#include "modules/module.hpp"
#include "modules/proxy/cert_cache.hpp"
#include "modules/proxy/route.hpp"
#include "modules/proxy/server.hpp"

namespace wendrift::modules::proxy {

struct ProxyOptions {
  std::chrono::milliseconds retryFirstDelay{500};
  std::chrono::milliseconds retryMaxDelay{5000};
  std::chrono::milliseconds retryWindow{120000};
  ServeLimits limits;
  // The data plane's loops; none: connections are served on the executor
  // the module was initialised on.
  std::vector<boost::asio::any_io_executor> loops;
  // Starts the loops' threads; called before a listener first serves, so
  // a daemon whose proxy never listens runs none.
  std::function<void()> startLoops;
};

class ProxyModule : public Module, public EarlyShutdownModule, public std::enable_shared_from_this<ProxyModule> {
 public:
  ProxyModule(std::shared_ptr<certificates::CertificatesModule> certs,
              std::shared_ptr<inspector::InspectorModule> inspector, std::shared_ptr<stats::StatsModule> stats,
              ProxyOptions opts = {});
  ~ProxyModule() override;

  std::string name() const override { return "proxy"; }
  bool stopEarlyDuringShutdown() const override { return true; }
  Task<void> init(const Context& ctx, const Deps& deps) override;
  Task<void> start(const Context& ctx) override;
  Task<void> stop(const Context& ctx) override;
  Task<RpcResult> handleRPC(const Context& ctx, const std::string& method, const std::string& params) override;

  // The port a running listener bound; 0 when it is down.
  int boundPort(const std::string& scheme) const;
  const CertCache& certCache() const { return *certCache_; }

 private:
  struct Listener {
    Scheme scheme;
    std::string label;   // "HTTP" or "HTTPS"
    std::unique_ptr<ProxyServer> server;
    std::string err;
    std::string addr;
    std::optional<CancelFunc> cancelRetry;
  };

  Listener& listener(Scheme scheme) { return scheme == Scheme::Http ? http_ : https_; }
  // Throws the listen error.
  void startListener(Listener& l);
  void startListenerLocked(Listener& l);
  void stopListener(Listener& l);
  // The stopped server, still draining its requests in flight.
  std::unique_ptr<ProxyServer> shutdownLocked(Listener& l);
  void cancelRetryLocked(Listener& l);
  void scheduleRetryLocked(Listener& l, const std::string& addr);
  // True when nothing is left to retry.
  bool tryRetryStart(Scheme scheme, const std::string& addr, std::string& error);
  static Task<void> retryLoop(std::shared_ptr<ProxyModule> self, Context ctx, Scheme scheme, std::string addr);

  void onConfigChanged();
  void followSettings(Listener& l, const std::optional<configstore::ProxyConfig>& entry, const std::string& newAddr);
  std::string resolveAddr(Scheme scheme) const;
  ServeDeps serveDeps() const;
  // Under mu_.
  std::unique_ptr<ProxyServer> newServer(const Listener& l);
  void notifyStatus() const;
  boost::json::value status(Scheme scheme);
  Task<boost::json::value> testConnectionMethod(std::string params);

  const ProxyOptions opts_;
  std::shared_ptr<certificates::CertificatesModule> certs_;
  std::shared_ptr<inspector::InspectorModule> inspector_;
  std::shared_ptr<stats::StatsModule> stats_;
  std::shared_ptr<CertCache> certCache_ = std::make_shared<CertCache>();
  std::vector<std::shared_ptr<UpstreamPool>> pools_;  // one per loop
  std::shared_ptr<LoopChoice> loopChoice_;             // for both listeners
  std::shared_ptr<RouteCell> routes_ = std::make_shared<RouteCell>();

  boost::asio::any_io_executor ex_;
  std::shared_ptr<configstore::Store> store_;
  std::shared_ptr<bus::EventBus> bus_;
  Logger log_;
  Notifier notify_;
  bus::Unsubscribe unsub_;

  mutable std::mutex mu_;
  Listener http_{Scheme::Http, "HTTP", nullptr, "", "", std::nullopt};
  Listener https_{Scheme::Https, "HTTPS", nullptr, "", "", std::nullopt};
  bool stopped_ = false;
  bool loopsStarted_ = false;  // a listener was made: the loops run
};

// Opens a TCP connection (and for "https" completes a TLS handshake without
// checking the certificate) within timeout; throws the failure.
Task<void> testConnection(std::string scheme, std::string address, std::string port,
                          std::chrono::milliseconds timeout);

}  // namespace wendrift::modules::proxy
