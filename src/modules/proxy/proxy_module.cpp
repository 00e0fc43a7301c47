/*
 * Runs the proxy's HTTP and HTTPS listeners in line with the stored settings. init builds the
 * route table and subscribes to config changes; start opens the enabled listeners; afterwards
 * onConfigChanged, the proxy.* methods and the retry loops open and close them. All of these meet
 * in startListenerLocked, shutdownLocked and tryRetryStart, which work on the two Listener records
 * under mu_. A failed listen leaves its error in the record and a retry loop behind. The servers
 * share one route cell, certificate cache and set of upstream pools, so a rebuilt table reaches
 * them without a restart.
 */
#include "modules/proxy/proxy_module.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "base/async.hpp"
#include "base/params.hpp"
#include "base/spawn.hpp"
#include "configstore/store.hpp"
#include "modules/certificates/certificates.hpp"
#include "modules/proxy/loop_choice.hpp"
#include "modules/proxy/upstream_pool.hpp"

namespace wendrift::modules::proxy {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// proxy.test-connection gives up on a target that has not answered by then.
constexpr std::chrono::seconds kTestConnectionTimeout(5);

// Pool i belongs to loop i, an index match that stop relies on when it clears them. Three loops
// give three pools; no loops still give one.
std::vector<std::shared_ptr<UpstreamPool>> poolsFor(const ProxyOptions& opts) {
  std::vector<std::shared_ptr<UpstreamPool>> pools;
  // Without loops, connections on strands of a shared executor share one.
  const bool oneLoop = !opts.loops.empty();
  for (std::size_t i = 0; i < std::max<std::size_t>(opts.loops.size(), 1); ++i)
    pools.push_back(makeUpstreamPool(oneLoop));
  return pools;
}

// A coroutine only so that stop can spawn it on a loop's executor; the pool is held by value in
// its frame until it has run.
Task<void> clearPool(std::shared_ptr<UpstreamPool> pool) {
  pool->clear();
  co_return;
}

}  // namespace

// Members are initialised in declaration order, so opts_ has to stay declared ahead of pools_ and
// loopChoice_, which read it.
ProxyModule::ProxyModule(std::shared_ptr<certificates::CertificatesModule> certs,
                         std::shared_ptr<inspector::InspectorModule> inspector,
                         std::shared_ptr<stats::StatsModule> stats, ProxyOptions opts)
    : opts_(opts),
      certs_(std::move(certs)),
      inspector_(std::move(inspector)),
      stats_(std::move(stats)),
      pools_(poolsFor(opts_)),
      loopChoice_(std::make_shared<LoopChoice>(opts_.loops.size())) {}

// The certificates module may outlive this one, so the listener set in init is taken back.
ProxyModule::~ProxyModule() {
  if (certs_) certs_->setReissueListener(nullptr);
}

Task<void> ProxyModule::init(const Context&, const Deps& deps) {
  ex_ = co_await asio::this_coro::executor;
  store_ = deps.store;
  bus_ = deps.bus;
  log_ = deps.log.with("module", "proxy");
  notify_ = deps.notify;
  routes_->replace(RouteTable::build(*store_));
  // A re-issued certificate replaces the cached one at the next handshake.
  if (certs_) {
    // The callback holds the cache and not the module. An empty group drops every cached
    // certificate.
    certs_->setReissueListener([cache = certCache_](const std::string& group) {
      cache->eraseIf([&](const std::string& name) { return group.empty() || parseHost(name).group == group; });
    });
  }
  if (bus_) {
    // A strong pointer here would form a cycle: the bus would keep the module alive, and the
    // module holds the bus.
    std::weak_ptr<ProxyModule> weak = weak_from_this();
    unsub_ = bus_->subscribe(bus::topics::kConfigChanged, [weak](const bus::Event&) {
      if (auto self = weak.lock()) self->onConfigChanged();
    });
  }
  co_return;
}

// Gives ":port" without a host, such as ":8080". A missing entry or port 0 falls back to 80 or
// 443, so the result is never ":0".
std::string ProxyModule::resolveAddr(Scheme scheme) const {
  auto cfg = store_->getDaemonConfig();
  bool plain = scheme == Scheme::Http;
  const auto& entry = plain ? cfg->proxyHttp : cfg->proxyHttps;
  std::int64_t port = entry && entry->port != 0 ? entry->port : (plain ? 80 : 443);
  return ":" + std::to_string(port);
}

ServeDeps ProxyModule::serveDeps() const {
  ServeDeps d;
  d.routes = routes_;
  auto store = store_;
  // Read from the store at each call, so a server already running sees a changed HTTPS port.
  d.httpsPort = [store] {
    auto cfg = store->getDaemonConfig();
    return cfg->proxyHttps && cfg->proxyHttps->port != 0 ? static_cast<int>(cfg->proxyHttps->port) : 443;
  };
  d.certs = certs_;
  d.certCache = certCache_;
  d.inspector = inspector_;
  d.stats = stats_;
  d.loops = opts_.loops;
  d.pools = pools_;
  d.loopChoice = loopChoice_;
  d.log = log_;
  d.limits = opts_.limits;
  return d;
}

// startLoops runs for each server made, restarts and retries included, so it must bear repeated
// calls. loopsStarted_ tells stop that the loops can run work.
std::unique_ptr<ProxyServer> ProxyModule::newServer(const Listener& l) {
  if (opts_.startLoops) opts_.startLoops();
  loopsStarted_ = true;
  return std::make_unique<ProxyServer>(ex_, std::string(schemeName(l.scheme)), l.addr, serveDeps());
}

// Carries no payload; a client asks proxy.status-* for the state. Several callers hold mu_, so the
// notifier must not call back into a method that locks it.
void ProxyModule::notifyStatus() const {
  if (notify_) notify_("proxy.status-change", std::nullopt);
}

Task<void> ProxyModule::start(const Context&) {
  auto cfg = store_->getDaemonConfig();
  {
    std::lock_guard lock(mu_);
    // Lifts the block that stop puts on startListenerLocked. Both addresses are filled in even for
    // a disabled listener, so its status can show one and proxy.start-* has one to use.
    stopped_ = false;
    http_.addr = resolveAddr(Scheme::Http);
    https_.addr = resolveAddr(Scheme::Https);
  }
  if (cfg->proxyHttp && cfg->proxyHttp->enabled) {
    try {
      // A failure is logged and not passed on: the other listener still gets its turn, and
      // startListenerLocked has already scheduled a retry.
      startListener(http_);
    } catch (const std::exception& e) {
      log_.error("failed to start HTTP proxy", {{"error", std::string(e.what())}});
    }
  }
  if (cfg->proxyHttps && cfg->proxyHttps->enabled) {
    try {
      startListener(https_);
    } catch (const std::exception& e) {
      log_.error("failed to start HTTPS proxy", {{"error", std::string(e.what())}});
    }
  }
  co_return;
}

Task<void> ProxyModule::stop(const Context&) {
  // Unsubscribing comes first so that later config changes do not reach the listeners; a change
  // already being handled is held off by stopped_.
  if (unsub_) {
    unsub_();
    unsub_ = nullptr;
  }
  // The servers are moved out under the lock and awaited after it, because a std::mutex must not
  // be held across a suspension that may resume on another thread.
  std::vector<std::unique_ptr<ProxyServer>> stopping;
  bool loopsRunning;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    loopsRunning = loopsStarted_;
    cancelRetryLocked(http_);
    cancelRetryLocked(https_);
    for (Listener* l : {&http_, &https_})
      if (auto server = shutdownLocked(*l)) stopping.push_back(std::move(server));
  }
  for (auto& server : stopping) co_await server->drained();
  // Each pool's connections are closed on the loop they live on; loops
  // that never ran hold none and would never run the clearing.
  for (std::size_t i = 0; i < pools_.size(); ++i) {
    if (i < opts_.loops.size() && loopsRunning) {
      auto clearing = clearPool(pools_[i]);
      co_await asio::co_spawn(opts_.loops[i], std::move(clearing), asio::use_awaitable);
    } else {
      pools_[i]->clear();
    }
  }
}

void ProxyModule::startListener(Listener& l) {
  std::lock_guard lock(mu_);
  startListenerLocked(l);
}

void ProxyModule::startListenerLocked(Listener& l) {
  // A second start of a running listener does nothing and is no error; neither is a start after
  // stop.
  if (l.server || stopped_) return;
  cancelRetryLocked(l);
  auto server = newServer(l);
  try {
    server->start();
  } catch (const std::exception& e) {
    // The caller gets the exception although a retry is now pending, so an error from
    // proxy.start-* does not mean the port stays closed.
    l.err = e.what();
    notifyStatus();
    scheduleRetryLocked(l, l.addr);
    throw;
  }
  // Set only once start has succeeded, so a non-null server means the listener is up.
  l.server = std::move(server);
  l.err.clear();
  log_.info(l.label + " proxy started", {{"addr", l.addr}});
  notifyStatus();
}

// Moving the pointer out leaves l.server null: the listener counts as down at once, while its last
// requests may still be draining.
std::unique_ptr<ProxyServer> ProxyModule::shutdownLocked(Listener& l) {
  if (!l.server) return nullptr;
  l.server->shutdown();
  log_.info(l.label + " proxy stopped");
  return std::move(l.server);
}

void ProxyModule::stopListener(Listener& l) {
  std::lock_guard lock(mu_);
  cancelRetryLocked(l);
  // The drain is spawned, not awaited, so a port change can open the new listener without waiting
  // for old requests.
  if (auto server = shutdownLocked(l)) async::spawn(ex_, "proxy drain", server->drained(), log_);
  l.err.clear();
  notifyStatus();
}

void ProxyModule::cancelRetryLocked(Listener& l) {
  if (l.cancelRetry) {
    (*l.cancelRetry)();
    l.cancelRetry.reset();
  }
}

// Cancelling first keeps one live retry loop per listener. The context comes from the background
// one, so the loop does not end with the call that scheduled it. shared_from_this needs the module
// to be owned by a shared_ptr.
void ProxyModule::scheduleRetryLocked(Listener& l, const std::string& addr) {
  cancelRetryLocked(l);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  l.cancelRetry = cancel;
  async::spawn(ex_, "proxy listen retry", retryLoop(shared_from_this(), ctx, l.scheme, addr), log_);
}

// Parameters are taken by value because the coroutine outlives its caller; self keeps the module
// alive until the loop ends.
Task<void> ProxyModule::retryLoop(std::shared_ptr<ProxyModule> self, Context ctx, Scheme scheme, std::string addr) {
  const std::string label = self->listener(scheme).label;
  // The window derives from ctx, so one sleep wakes for both a cancel and the end of the window.
  auto [window, cancelWindow] = Context::withTimeout(ctx, self->opts_.retryWindow);
  auto delay = self->opts_.retryFirstDelay;
  for (;;) {
    bool waited = true;
    try {
      co_await async::sleep(window, delay);
    } catch (const std::exception&) {
      waited = false;
    }
    if (!waited) {
      // If ctx itself is not done, the window ran out, which is worth a warning; a cancelled loop
      // ends silently.
      if (!ctx.done()) self->log_.warn("proxy start retry window exhausted", {{"scheme", label}, {"addr", addr}});
      co_return;
    }
    std::string error;
    if (self->tryRetryStart(scheme, addr, error)) co_return;
    self->log_.warn("proxy start retry failed", {{"scheme", label}, {"addr", addr}, {"error", error}});
    // With the default options the waits are 500, 1000, 2000, 4000 and then 5000 ms each.
    delay = std::min(delay * 2, self->opts_.retryMaxDelay);
  }
}

bool ProxyModule::tryRetryStart(Scheme scheme, const std::string& addr, std::string& error) {
  std::lock_guard lock(mu_);
  auto cfg = store_->getDaemonConfig();
  auto& l = listener(scheme);
  const auto& entry = scheme == Scheme::Http ? cfg->proxyHttp : cfg->proxyHttps;
  // Checked again under the lock, since settings may have moved on during the sleep. A different
  // l.addr means a newer start owns the listener. A listener started by hand while disabled in the
  // settings gets no further attempt.
  if (stopped_ || !entry || !entry->enabled || addr != l.addr || l.server) return true;
  auto server = newServer(l);
  try {
    server->start();
  } catch (const std::exception& e) {
    l.err = e.what();
    error = l.err;
    notifyStatus();
    return false;
  }
  l.server = std::move(server);
  l.err.clear();
  // The loop ends by itself; dropping the function does not cancel it.
  l.cancelRetry.reset();
  log_.info(l.label + " proxy started after retry", {{"addr", l.addr}});
  notifyStatus();
  return true;
}

void ProxyModule::onConfigChanged() {
  auto table = RouteTable::build(*store_);
  // The new table goes in before the eviction, so handshakes after it look names up in the current
  // routes.
  routes_->replace(table);
  log_.debug("route table rebuilt");
  certCache_->eraseIf([&](const std::string& name) { return !table->byGroup().contains(parseHost(name).group); });
  auto cfg = store_->getDaemonConfig();
  followSettings(http_, cfg->proxyHttp, resolveAddr(Scheme::Http));
  followSettings(https_, cfg->proxyHttps, resolveAddr(Scheme::Https));
}

void ProxyModule::followSettings(Listener& l, const std::optional<configstore::ProxyConfig>& entry,
                                 const std::string& newAddr) {
  bool running;
  std::string current;
  {
    std::lock_guard lock(mu_);
    running = l.server != nullptr;
    current = l.addr;
  }
  if (!entry || !entry->enabled) {
    // Called even when nothing is running: it also cancels a pending retry, clears the old error
    // and sends a status note.
    stopListener(l);
    return;
  }
  // A listener waiting for a retry is not running either, so any config change tries it again at
  // once and, on failure, opens a new retry window.
  if (!running) {
    {
      std::lock_guard lock(mu_);
      l.addr = newAddr;
    }
    try {
      startListener(l);
    } catch (const std::exception& e) {
      log_.error("failed to start " + l.label + " proxy on config change", {{"error", std::string(e.what())}});
    }
    return;
  }
  if (newAddr == current) return;
  log_.info(l.label + " proxy port changed, restarting", {{"old", current}, {"new", newAddr}});
  stopListener(l);
  {
    std::lock_guard lock(mu_);
    l.addr = newAddr;
  }
  try {
    startListener(l);
  } catch (const std::exception& e) {
    log_.error("failed to restart " + l.label + " proxy on new port", {{"error", std::string(e.what())}});
  }
}

int ProxyModule::boundPort(const std::string& scheme) const {
  std::lock_guard lock(mu_);
  const auto& l = forwarding::schemeNamed(scheme) == Scheme::Http ? http_ : https_;
  return l.server ? l.server->boundPort() : 0;
}

bj::value ProxyModule::status(Scheme scheme) {
  // The error is that of the last failed listen; a successful start or a stop clears it.
  std::lock_guard lock(mu_);
  auto& l = listener(scheme);
  return bj::object{{"addr", l.addr}, {"error", l.err}, {"is_active", l.server != nullptr}};
}

Task<RpcResult> ProxyModule::handleRPC(const Context&, const std::string& method, const std::string& params) {
  // Starting and stopping by hand leaves the settings as they are, so the next config change
  // brings the listener back in line with them.
  if (method == "proxy.start-http" || method == "proxy.start-https") {
    startListener(listener(method == "proxy.start-http" ? Scheme::Http : Scheme::Https));
    co_return statusAnswer("started");
  }
  if (method == "proxy.stop-http" || method == "proxy.stop-https") {
    stopListener(listener(method == "proxy.stop-http" ? Scheme::Http : Scheme::Https));
    co_return statusAnswer("stopped");
  }
  if (method == "proxy.status-http") co_return status(Scheme::Http);
  if (method == "proxy.status-https") co_return status(Scheme::Https);
  if (method == "proxy.refresh") {
    routes_->replace(RouteTable::build(*store_));
    co_return statusAnswer("refreshed");
  }
  if (method == "proxy.set-enabled" || method == "proxy.set-port") {
    std::string scheme;
    std::optional<bool> enabled;
    std::optional<std::int64_t> port;
    try {
      auto p = params::decodeObject(params);
      scheme = params::optionalString(p, "scheme").value_or("");
      if (method == "proxy.set-enabled")
        enabled = params::optionalBool(p, "enabled");
      else
        port = params::optionalInt(p, "port");
    } catch (const std::exception& e) {
      throwInvalidParams(e);
    }
    // Only the store is written here; the listeners follow through onConfigChanged. A missing
    // "enabled" counts as false, and a missing port becomes 0 and is refused.
    if (method == "proxy.set-enabled") {
      bool on = enabled.value_or(false);
      store_->updateProxyConfig(scheme, [on](configstore::ProxyConfig& c) { c.enabled = on; });
    } else {
      std::int64_t n = port.value_or(0);
      if (n < 1 || n > 65535) throw Error("Invalid port: " + std::to_string(n) + " (must be 1-65535)");
      store_->updateProxyConfig(scheme, [n](configstore::ProxyConfig& c) { c.port = n; });
    }
    co_return statusAnswer("ok");
  }
  if (method == "proxy.test-connection") {
    auto result = co_await testConnectionMethod(params);
    co_return result;
  }
  throwUnknownMethod(method);
}

Task<bj::value> ProxyModule::testConnectionMethod(std::string raw) {
  std::string scheme, addr, port;
  try {
    auto p = params::decodeObject(raw);
    scheme = params::optionalString(p, "scheme").value_or("");
    addr = params::optionalString(p, "addr").value_or("");
    port = params::optionalString(p, "port").value_or("");
  } catch (const std::exception& e) {
    throwInvalidParams(e);
  }
  if (scheme.empty()) scheme = "http";
  if (addr.empty()) addr = "localhost";
  std::string failure;
  try {
    co_await testConnection(scheme, addr, port, kTestConnectionTimeout);
  } catch (const std::exception& e) {
    // A failed connection is a normal result, not an RPC error. An empty message is replaced
    // because an empty failure stands for success below.
    failure = e.what();
    if (failure.empty()) failure = "connection failed";
  }
  if (failure.empty()) co_return bj::object{{"success", true}};
  co_return bj::object{{"error", failure}, {"success", false}};
}

namespace {

// dial reports a failure in its result, so it is turned into an exception here. The connection is
// closed at once, as only reaching the target matters.
Task<void> dialAndHandshake(forwarding::TargetAddress addr) {
  auto tls = forwarding::unverifiedTlsClient();
  forwarding::Dialed d = co_await forwarding::dial(addr, &tls);
  if (d.failure) throw Error(d.failure->text(addr));
  d.conn->close();
}

}  // namespace

Task<void> testConnection(std::string scheme, std::string address, std::string port,
                          std::chrono::milliseconds timeout) {
  forwarding::TargetAddress addr{forwarding::schemeNamed(scheme) == Scheme::Https, std::move(address), std::move(port)};
  co_await async::withTimeout(timeout, dialAndHandshake(std::move(addr)));
}

}  // namespace wendrift::modules::proxy
