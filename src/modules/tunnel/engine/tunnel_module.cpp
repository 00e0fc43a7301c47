/*
 * Builds the tunnel engine out of its options and dependencies, runs its life cycle and answers
 * its RPC methods. Starting subscribes to the bus and awaits a first reconcile pass; config
 * changes, system wake and several RPC methods then just spawn another pass. The running tunnels,
 * the connections and the pause flag are shared with those passes and guarded by mu_, and
 * connections are stopped after the lock is released. init must come before start, and start
 * before stop, which calls the cancel function that start stored.
 */
#include "modules/tunnel/engine/tunnel_module.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/value_from.hpp>

#include "base/async.hpp"
#include "base/spawn.hpp"
#include "base/strings.hpp"
#include "bus/bus.hpp"
#include "config/config.hpp"
#include "configstore/store.hpp"
#include "modules/tunnel/quic/dial.hpp"
#include "modules/tunnel/ssh/dial.hpp"

namespace wendrift::tunnel::engine {

namespace asio = boost::asio;
namespace bj = boost::json;

using modules::statusAnswer;

// ex_ and retryDelays_ read the member opts_, not the moved-from parameter, so opts_ has to stay
// declared ahead of both.
TunnelModule::TunnelModule(TunnelModuleOptions opts)
    : opts_(std::move(opts)), ex_(opts_.executor), retryDelays_(opts_.retryBackoff) {}

TunnelModule::~TunnelModule() = default;

Task<void> TunnelModule::init(const Context&, const modules::Deps& deps) {
  store_ = deps.store;
  bus_ = deps.bus;
  notify_ = deps.notify;
  analytics_ = deps.analytics;
  version_ = deps.version;
  devMode_ = deps.config && deps.config->devMode;
  log_ = deps.log.with("module", "tunnel");

  // Explicit options win. The environment fallback reads devMode_ and version_, so both are
  // assigned above.
  auto backendOpts = opts_.backend ? *opts_.backend : BackendClientOptions::fromEnvironment(devMode_, version_);
  backend_ = std::make_shared<BackendClient>(std::move(backendOpts));
  dialers_ = opts_.dialers ? *opts_.dialers : EdgeConnection::Dialers{quic::dialQuic, ssh::dialSsh};
  // Holds the backend client itself rather than this, so the racer needs nothing from the module's
  // lifetime.
  auto list = [backend = backend_](const Context& ctx, const std::string& accountKey) {
    return backend->listEdgeServers(ctx, accountKey);
  };
  racer_ = std::make_shared<racer::EdgeRacer>(list, dialers_.quic, dialers_.ssh, devMode_, log_, opts_.racer);
  fwd_ = std::make_shared<forwarder::Forwarder>(store_, opts_.inspector, opts_.stats, log_);

  // The module owns features_, which keeps this callback, so a strong pointer here would form a
  // cycle. Once the module is gone the callback yields an empty key.
  std::weak_ptr<TunnelModule> weak = weak_from_this();
  auto credential = [weak] {
    auto self = weak.lock();
    return self ? self->getCredential() : std::string();
  };
  FeatureHost::Parts parts;
  parts.executor = ex_;
  parts.store = store_;
  parts.backend = backend_;
  parts.notify = notify_;
  parts.analytics = analytics_;
  parts.log = log_;
  parts.devMode = devMode_;
  parts.credential = credential;
  parts.bus = bus_;
  parts.startAllProjects = opts_.startAllProjects;
  features_ = std::make_shared<PublicUrlFeatures>(std::make_shared<FeatureHost>(std::move(parts)), opts_.snapshots);
  co_return;
}

Task<void> TunnelModule::start(const Context& parent) {
  auto [ctx, cancel] = Context::withCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  features_->setModuleContext(ctx_);
  {
    std::lock_guard lk(mu_);
    knownURLs_ = configuredTunnelURLs(*store_);
  }
  std::weak_ptr<TunnelModule> weak = weak_from_this();
  // Fatal errors and retry delays are cleared before the pass is spawned, so that endpoints given
  // up on get another try with the new configuration.
  unsub_.push_back(bus_->subscribe(bus::topics::kConfigChanged, [weak](const bus::Event&) {
    auto self = weak.lock();
    if (!self) return;
    self->clearFatalErrors();
    self->retryDelays_.resetAll();
    self->spawnReconcile(self->ctx_);
  }));
  unsub_.push_back(bus_->subscribe(bus::topics::kSystemSuspend, [weak](const bus::Event&) {
    if (auto self = weak.lock()) self->handleSuspend();
  }));
  // A system wake keeps fatal errors, unlike the tunnel.resume method, which passes true.
  unsub_.push_back(bus_->subscribe(bus::topics::kSystemResume, [weak](const bus::Event&) {
    auto self = weak.lock();
    if (!self) return;
    self->handleResume(self->ctx_, false);
    async::spawn(asio::make_strand(self->ex_), "snapshot reconcile", self->features_->reconcileSnapshots(self->ctx_), self->log_);
    async::spawn(asio::make_strand(self->ex_), "policy attachments", self->features_->reconcilePolicyAttachments(self->ctx_), self->log_);
  }));

  // Awaited rather than spawned, so the first pass has run by the time start returns.
  co_await reconcile(ctx_);
  features_->finalizeInterruptedPublishes();
  // Each task has a strand of its own: its steps run one at a time, while the tasks can run beside
  // each other.
  async::spawn(asio::make_strand(ex_), "snapshot reconcile", features_->reconcileSnapshots(ctx_), log_);
  async::spawn(asio::make_strand(ex_), "snapshot loop", features_->snapshotReconcileLoop(ctx_), log_);
  async::spawn(asio::make_strand(ex_), "policy sync", features_->policySyncLoop(ctx_), log_);
  async::spawn(asio::make_strand(ex_), "comments poll", features_->commentsPollLoop(ctx_), log_);
  log_.info("tunnel module started");
}

// The caller holds mu_. The returned pointers keep the connections alive after the map is cleared,
// so they can be stopped without the lock.
std::vector<std::shared_ptr<EdgeConnection>> TunnelModule::takeAllConnectionsLocked() {
  std::vector<std::shared_ptr<EdgeConnection>> out;
  for (auto& [host, c] : conns_) out.push_back(c);
  conns_.clear();
  return out;
}

Task<void> TunnelModule::stop(const Context&) {
  for (auto& u : unsub_) u();
  unsub_.clear();
  cancel_();
  // Must run before running_ is cleared below, as that map names the quick tunnels to delete.
  co_await cleanupQuickTunnels();
  std::vector<std::shared_ptr<EdgeConnection>> conns;
  {
    std::lock_guard lk(mu_);
    running_.clear();
    inflight_.clear();
    conns = takeAllConnectionsLocked();
  }
  co_await stopConnections(std::move(conns));
  log_.info("tunnel module stopped");
}

Task<void> TunnelModule::stopConnections(std::vector<std::shared_ptr<EdgeConnection>> conns) {
  // All are told to stop before the first wait, so the closings overlap and the total is near the
  // slowest one, not the sum.
  for (auto& c : conns) c->stop();
  for (auto& c : conns) co_await c->closed();
}

namespace {

// Takes its arguments by value because the coroutine outlives the loop step that spawns it. A
// failed delete comes back as a value and is only logged, so done() still runs and the waiter is
// released.
Task<void> deleteQuickTunnel(std::shared_ptr<BackendClient> backend, Context ctx, std::string accountKey,
                             std::string url, Logger log, std::shared_ptr<async::WaitGroup> wg) {
  auto deleted = co_await async::attempt(backend->deleteTunnel(ctx, accountKey, url));
  if (!deleted) log.debug("quick tunnel cleanup failed", {{"tunnel_url", url}, {"error", deleted.error().message()}});
  wg->done();
}

}  // namespace

// In parallel under one deadline, independent of the stop's own context,
// so many quick tunnels still fit the module's stop budget.
Task<void> TunnelModule::cleanupQuickTunnels() {
  const std::string accountKey = getCredential();
  if (accountKey.empty()) co_return;
  std::vector<std::string> urls;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, rt] : running_)
      if (configstore::isQuickProjectID(rt.ref.projectId) && !rt.tunnelURL.empty()) urls.push_back(rt.tunnelURL);
  }
  if (urls.empty()) co_return;
  // One deadline covers them all: with the default of 5 seconds, ten deletes share 5 seconds
  // instead of taking up to 50.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), opts_.backendDeleteTimeout);
  auto wg = std::make_shared<async::WaitGroup>();
  for (const auto& url : urls) {
    // Counted before the spawn, so done() can't run ahead of its add().
    wg->add();
    async::spawn(asio::make_strand(ex_), "quick tunnel delete", deleteQuickTunnel(backend_, ctx, accountKey, url, log_, wg), log_);
  }
  co_await wg->wait();
  cancel();
}

// Doesn't wait for the connections to close, as stop does. A repeated call finds no connections
// left. running_ keeps its entries until handleResume clears them.
void TunnelModule::handleSuspend() {
  std::vector<std::shared_ptr<EdgeConnection>> conns;
  {
    std::lock_guard lk(mu_);
    paused_ = true;
    conns = takeAllConnectionsLocked();
  }
  for (auto& c : conns) c->stop();
  racer_->invalidate();
  log_.debug("tunnel paused (system suspend)");
}

void TunnelModule::handleResume(const Context& ctx, bool clearErrors) {
  {
    std::lock_guard lk(mu_);
    paused_ = false;
    // With no entry left as running or in flight, the next pass registers the enabled endpoints
    // again.
    running_.clear();
    inflight_.clear();
  }
  if (clearErrors)
    clearFatalErrors();
  else
    log_.debug("tunnel resumed (system wake)");
  spawnReconcile(ctx);
}

bj::value TunnelModule::handleList() {
  bj::array rows;
  std::lock_guard lk(mu_);
  for (const auto& [key, rt] : running_) {
    bj::object row;
    row["key"] = key;
    row["project_id"] = rt.ref.projectId;
    row["service_id"] = rt.ref.serviceId;
    row["endpoint_idx"] = rt.ref.index;
    row["tunnel_url"] = rt.tunnelURL;
    row["local_target"] = rt.localTarget;
    row["protocol"] = rt.protocol;
    row["edge_host"] = rt.edgeKey;
    rows.push_back(std::move(row));
  }
  return rows;
}

bj::value TunnelModule::handleTCPStats() {
  // Counts and project names are read at different moments, so a URL may have counts but no
  // running tunnel; its project_id is then empty.
  auto counts = fwd_->tcpConnStats();
  std::map<std::string, std::string> projectOf;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, rt] : running_)
      if (rt.protocol == "tcp") projectOf[rt.tunnelURL] = rt.ref.projectId;
  }
  bj::array rows;
  for (const auto& [url, c] : counts) {
    bj::object row;
    row["tunnel_url"] = url;
    auto p = projectOf.find(url);
    row["project_id"] = p == projectOf.end() ? "" : p->second;
    row["active"] = c.open;
    row["total"] = c.total;
    rows.push_back(std::move(row));
  }
  return rows;
}

Task<modules::RpcResult> TunnelModule::handleRPC(const Context& ctx, const std::string& method,
                                                 const std::string& params) {
  if (method == "tunnel.list") co_return handleList();
  if (method == "tunnel.status") {
    auto ep = modules::decodeEndpointParams(params);
    co_return bj::value_from(store_->getEndpointState(ep.projectId, ep.serviceId, ep.index));
  }
  if (method == "tunnel.create") {
    clearFatalErrors();
    // The answer doesn't wait for the pass. The pass gets the module's context, not the caller's,
    // as it outlives the request.
    spawnReconcile(ctx_);
    co_return statusAnswer("ok");
  }
  if (method == "tunnel.destroy") {
    spawnReconcile(ctx_);
    co_return statusAnswer("ok");
  }
  if (method == "tunnel.pause") {
    handleSuspend();
    co_return statusAnswer("paused");
  }
  if (method == "tunnel.resume") {
    handleResume(ctx_, true);
    co_return statusAnswer("resumed");
  }
  if (method == "tunnel.tcp-stats") co_return handleTCPStats();
  if (PublicUrlFeatures::routes(method)) {
    Context call = ctx;
    auto answer = co_await features_->handleRPC(call, method, params);
    co_return answer;
  }
  modules::throwUnknownMethod(method);
}

}  // namespace wendrift::tunnel::engine
