// One reconcile pass: diff what the configuration asks for against what
// runs under the module lock, do the slow backend calls and edge races
// without it, then apply the results under the lock again.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"
#include "base/spawn.hpp"
#include "base/strings.hpp"
#include "configstore/store.hpp"
#include "models/endpoint_state.hpp"
#include "modules/tunnel/backend/classify.hpp"
#include "modules/tunnel/backoff/local_target.hpp"
#include "modules/tunnel/engine/tunnel_module.hpp"
#include "surface/surface.hpp"

namespace wendrift::tunnel::engine {

namespace asio = boost::asio;
namespace status = models::status;

// Everything a pass carries from one phase to the next. planLocked fills the work lists under mu_,
// reconcileBody works them off without the lock, and applyLocked and finishPass use the results.
// It lives in reconcile's frame outside the try block, so recoverFromPanic can still read how far
// a failed pass got.
struct TunnelModule::Pass {
  // Holds a copy of the running entry, because planLocked erases the original before the slow work
  // begins.
  struct Teardown {
    std::string key;
    RunningTunnel rt;
    std::string newState;
    // Set when the endpoint stays but its configuration changed: the old backend registration is
    // deleted before the tunnel is registered again in the same pass.
    bool reregister = false;
  };
  // The shared pointer keeps the connection alive while its deregister is awaited without the
  // lock, even after running_ has let go of it.
  struct Deregister {
    std::shared_ptr<EdgeConnection> conn;
    std::string key;
  };
  // A registration the backend has accepted but that does not run yet. applySetupLocked decides
  // under the lock whether it still may.
  struct Setup {
    std::string key;
    DesiredTunnel dt;
    TunnelRegistration reg;
    EdgeServer edge;
    std::string localTarget;
    // Null when the backend named the edge itself. Otherwise the pass owns this open transport
    // until it goes to a connection or is closed.
    std::shared_ptr<Transport> raced;
  };

  Context ctx;
  // Read once at the start; applySetupLocked compares it with the key in force after the slow
  // calls.
  std::string accountKey;
  std::map<std::string, DesiredTunnel> desired;

  std::vector<Teardown> teardowns;
  std::vector<Deregister> deregisters;
  std::vector<std::string> urlsToDelete;
  std::vector<std::string> toStart;
  // The keys this pass itself put into inflight_. Keys of another running pass must stay there, so
  // release goes by this list.
  std::vector<std::string> addedInflight;
  // Once true, recovery must leave inflight_ alone, since a later pass may have inserted the same
  // keys by then.
  bool inflightReleased = false;

  // How many entries from the front of urlsToDelete were attempted; the rest are still owed if the
  // pass breaks off.
  std::size_t deletesTried = 0;
  // True once each setup was dealt with: its transport was handed over or closed, and recovery has
  // none to close.
  bool applied = false;
  std::vector<std::string> failedDeletes;
  std::vector<Setup> setups;
  // Connections already out of conns_, stopped by finishPass after the lock is released.
  std::vector<std::shared_ptr<EdgeConnection>> toStop;

  // Applied in this order once the lock is released.
  std::vector<StateUpdate> offStates;
  std::vector<StateUpdate> failureStates;
  std::vector<StateUpdate> abandonedStates;

  // Asks for another pass at once; finishPass lets it win over networkRetry, which waits for a
  // delay.
  bool runAgain = false;
  bool networkRetry = false;
};

namespace {

void closeQuietly(const std::shared_ptr<Transport>& t) {
  if (t) t->close();
}

// Passes no URL to plainState, so the state is placed by the index in ref rather than by a URL
// lookup.
StateUpdate failureState(const EndpointRef& ref, const BackendErrorClass& cls) {
  StateUpdate u = plainState(ref, status::kError);
  u.errMsg = cls.message;
  u.errCode = cls.code;
  u.fatal = cls.fatal;
  return u;
}

}  // namespace

// A missing store and a missing configuration both give an empty key, which reconcileSteps takes
// as a reason to start nothing.
std::string TunnelModule::getCredential() const {
  if (!store_) return "";
  auto cfg = store_->getDaemonConfig();
  return cfg ? cfg->accountKey : "";
}

std::string TunnelModule::deviceId() const {
  auto cfg = store_->getDaemonConfig();
  return cfg ? cfg->deviceId : "";
}

// Removes the connections opened under another key together with their tunnels, so that
// planLocked, later in the same pass, finds those tunnels not running and starts them under the
// current key. Stopping and state writes wait until mu_ is released, because setEndpointState
// takes mu_ itself.
void TunnelModule::stopStaleConnections(const std::string& accountKey) {
  std::vector<std::shared_ptr<EdgeConnection>> stale;
  std::vector<StateUpdate> idle;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second->accountKey() == accountKey) {
        ++it;
        continue;
      }
      const std::string host = it->first;
      auto conn = it->second;
      stale.push_back(conn);
      it = conns_.erase(it);
      for (auto rt = running_.begin(); rt != running_.end();) {
        // Both tests are needed: a disabled entry has no connection but still carries the edge's
        // host, and a tunnel can be held by a connection that is no longer the one listed for its
        // host.
        if (rt->second.edgeKey != host && rt->second.conn != conn) {
          ++rt;
          continue;
        }
        // With another key present the tunnels are left to the rest of the pass, so idle is
        // reported just when there is no key at all. Disabled entries were reported idle when they
        // were switched off.
        if (accountKey.empty() && !rt->second.disabled)
          idle.push_back(plainState(rt->second.ref, status::kIdle, rt->second.tunnelURL));
        rt = running_.erase(rt);
      }
    }
  }
  for (auto& c : stale) c->stop();
  if (!stale.empty())
    log_.info("stopped edge connections of a previous account key",
              {{"connections", static_cast<std::int64_t>(stale.size())}});
  applyStates(idle);
}

// Runs one pass and turns an exception that escapes it into cleanup plus a delayed retry. The
// retry shares kNetworkRetryKey with connectivity failures, and finishPass resets that delay after
// a pass that needs no retry.
Task<void> TunnelModule::reconcile(Context ctx) {
  Pass pass;
  pass.ctx = ctx;
  std::optional<std::string> panic;
  try {
    co_await reconcileSteps(pass);
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  if (!panic) co_return;
  recoverFromPanic(pass);
  log_.error("reconcile panic", {{"error", *panic}});
  // After the module's context has ended no new pass may be queued.
  if (!ctx_.done()) scheduleReconcile(retryDelays_.next(kNetworkRetryKey));
}

// Connections of an old key are stopped even when the module is paused or has no key. Planning
// comes after both checks because planLocked empties pendingDeletes_ and fills inflight_, which a
// pass that then did nothing would lose or leave blocked.
Task<void> TunnelModule::reconcileSteps(Pass& pass) {
  pass.accountKey = getCredential();
  stopStaleConnections(pass.accountKey);
  if (pass.accountKey.empty()) co_return;
  pass.desired = buildDesired(*store_);
  {
    std::lock_guard lk(mu_);
    if (paused_) co_return;
    planLocked(pass);
  }
  co_await reconcileBody(pass);
}

// Puts back what an interrupted pass had taken out of shared state, going by the progress marks in
// Pass.
void TunnelModule::recoverFromPanic(Pass& pass) {
  {
    // What the pass owed is owed to the next one.
    std::lock_guard lk(mu_);
    if (!pass.inflightReleased)
      for (const auto& k : pass.addedInflight) inflight_.erase(k);
    // With three URLs and deletesTried at 1, the entries at 1 and 2 go back. The one at 0 was
    // attempted, and if that failed it sits in failedDeletes, which is handled next.
    for (std::size_t i = pass.deletesTried; i < pass.urlsToDelete.size(); ++i)
      pendingDeletes_[toLower(pass.urlsToDelete[i])] = pass.urlsToDelete[i];
    // After applyLocked has set the mark, the failed deletes are its to return to pendingDeletes_.
    if (!pass.applied)
      for (const auto& url : pass.failedDeletes) pendingDeletes_[toLower(url)] = url;
  }
  if (!pass.applied)
    for (auto& s : pass.setups) closeQuietly(s.raced);
}

// Needs mu_. A desired tunnel without a running entry is what planLocked starts, so erasing the
// entry is enough to bring it back. Disabled entries stay, as they record that the endpoint is
// switched off.
void TunnelModule::forgetTunnelsOfLocked(const std::shared_ptr<EdgeConnection>& ended) {
  std::erase_if(running_, [&](const auto& kv) { return !kv.second.disabled && kv.second.conn == ended; });
}

// Needs mu_ and must run before the desired tunnels are compared with running_, so that tunnels
// dropped here are started by the same pass.
void TunnelModule::dropEndedConnectionsLocked(Pass& pass) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (!it->second->ended()) {
      ++it;
      continue;
    }
    // Its loop died: the tunnels it carried start again on a new connection.
    log_.warn("replacing an ended edge connection", {{"edge", it->first}});
    forgetTunnelsOfLocked(it->second);
    pass.toStop.push_back(it->second);
    it = conns_.erase(it);
  }
  // Tunnels still held by a connection that ended after it left the table.
  std::erase_if(running_, [](const auto& kv) { return !kv.second.disabled && kv.second.conn && kv.second.conn->ended(); });
}

// Needs mu_. Compares the store with knownURLs_, conns_ and running_, changes those tables at once
// and leaves slow work as lists in pass. The steps build on each other: deletes, ended
// connections, tunnels no longer desired, changed tunnels, then starts, which rely on the earlier
// steps having erased what must start anew.
void TunnelModule::planLocked(Pass& pass) {
  auto configured = configuredTunnelURLs(*store_);
  // A URL known from an earlier pass and now missing from the configuration was removed. With a
  // and b known and just a configured, b is queued.
  for (const auto& [lower, url] : knownURLs_)
    if (!configured.count(lower)) pass.urlsToDelete.push_back(url);
  // Deletes owed from before are dropped if the URL is configured again, and skipped if the loop
  // above has queued them already.
  for (const auto& [lower, url] : pendingDeletes_)
    if (!configured.count(lower) && !knownURLs_.count(lower)) pass.urlsToDelete.push_back(url);
  // From here the pass owns these deletes; they come back through failedDeletes or
  // recoverFromPanic.
  pendingDeletes_.clear();
  // Becomes the baseline for the next pass, so it must follow the two loops that read the old set.
  knownURLs_ = std::move(configured);
  dropEndedConnectionsLocked(pass);

  // The connection holding the registration, even when the table has
  // moved on to another one for its host.
  auto connFor = [](const RunningTunnel& rt) { return rt.conn; };
  const std::string idle(status::kIdle);

  for (auto& [key, rt] : running_) {
    if (pass.desired.count(key)) continue;
    const auto& ref = rt.ref;
    bool offInStore = !rt.tunnelURL.empty() && isDisabledInStore(*store_, ref.projectId, ref.serviceId, rt.tunnelURL);
    // Switched off but still configured: the edge forgets the tunnel, while the entry stays as a
    // disabled marker. On the next pass with the endpoint still off, neither branch applies and
    // nothing is sent twice.
    if (!rt.disabled && offInStore) {
      if (auto c = connFor(rt)) pass.deregisters.push_back({c, rt.connKey});
      rt.disabled = true;
      // The deregister list holds its own reference. Clearing this one lets applyLocked see the
      // connection as unused if this was its last tunnel.
      rt.conn.reset();
      pass.offStates.push_back(plainState(ref, idle, rt.tunnelURL));
    } else if (!rt.disabled || !offInStore) {
      // Reached when the endpoint is gone from the store, or when it has no URL to look up there.
      // The entry is only noted, because erasing it would break the walk over running_.
      pass.teardowns.push_back({key, rt, idle, false});
    }
  }
  for (const auto& [key, dt] : pass.desired) {
    auto it = running_.find(key);
    if (it == running_.end() || it->second.disabled) continue;
    // The stamp covers what the tunnel was registered with, so a difference calls for a new
    // registration and not just an update.
    if (it->second.configStamp != dt.configStamp) {
      pass.teardowns.push_back({key, it->second, std::string(status::kConnecting), true});
      continue;
    }
    // An earlier endpoint of the service was removed: the index moved.
    if (it->second.ref != dt.ref) {
      it->second.ref = dt.ref;
      // The connection reports under its own copy of the ref, so it has to learn the new index as
      // well.
      if (auto c = connFor(it->second)) c->updateRef(it->second.connKey, dt.ref);
    }
  }
  for (const auto& t : pass.teardowns) {
    if (auto c = connFor(t.rt)) pass.deregisters.push_back({c, t.rt.connKey});
    // Erasing the entry also makes the loop below treat a changed tunnel as missing and start it
    // in this pass.
    running_.erase(t.key);
    pass.offStates.push_back(plainState(t.rt.ref, t.newState, t.rt.tunnelURL));
  }
  for (const auto& [key, dt] : pass.desired) {
    auto it = running_.find(key);
    if (it != running_.end()) {
      if (!it->second.disabled) continue;
      // A desired tunnel with a disabled entry was switched on again; without the marker it starts
      // like a new one.
      running_.erase(it);
    }
    // Another pass is registering this key at the moment, outside the lock, and a second
    // registration must not run beside it.
    if (inflight_.count(key)) continue;
    auto state = store_->getEndpointState(dt.ref.projectId, dt.ref.serviceId, dt.ref.index);
    // A fatal error would only repeat. It holds the tunnel back until its state changes, for
    // example through clearFatalErrors.
    if (state.status == status::kError && state.fatal) continue;
    inflight_.insert(key);
    pass.addedInflight.push_back(key);
    pass.toStart.push_back(key);
  }
}

// The slow part, run without mu_ since it suspends at network calls. Old registrations go before
// registerTunnels runs: a changed endpoint may ask for the same URL again, and a delete sent later
// would take the new registration away.
Task<void> TunnelModule::reconcileBody(Pass& pass) {
  for (auto& d : pass.deregisters) co_await d.conn->deregisterTunnel(d.key);

  for (const auto& t : pass.teardowns) {
    // Endpoints that are no longer wanted are skipped here; their URLs reach the backend through
    // urlsToDelete.
    if (!t.reregister || t.rt.tunnelURL.empty()) continue;
    std::optional<std::string> failure;
    try {
      auto [dctx, cancel] = Context::withTimeout(pass.ctx, opts_.backendDeleteTimeout);
      co_await backend_->deleteTunnel(dctx, pass.accountKey, t.rt.tunnelURL);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Logged and not retried, because the endpoint is registered again right after. A URL from
    // urlsToDelete has no such follow-up and must be remembered on failure.
    if (failure) log_.debug("backend deregister failed", {{"tunnel_url", t.rt.tunnelURL}, {"error", *failure}});
  }

  for (const auto& url : pass.urlsToDelete) {
    // Counted before the call, so a failed attempt is recorded in failedDeletes and not also
    // returned as untried.
    ++pass.deletesTried;
    std::optional<std::string> failure;
    try {
      auto [dctx, cancel] = Context::withTimeout(pass.ctx, opts_.backendDeleteTimeout);
      co_await backend_->deleteTunnel(dctx, pass.accountKey, url);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure) {
      log_.info("backend tunnel deleted (removed from config)", {{"tunnel_url", url}});
      continue;
    }
    pass.failedDeletes.push_back(url);
    pass.networkRetry = true;
    log_.warn("backend tunnel delete failed; will retry", {{"tunnel_url", url}, {"error", *failure}});
  }

  co_await registerTunnels(pass);

  {
    std::lock_guard lk(mu_);
    applyLocked(pass);
  }
  co_await finishPass(pass);
}

// On failure it queues the endpoint's error state itself and returns nothing, so callers just
// stop.
Task<std::optional<racer::RaceResult>> TunnelModule::raceFor(Pass& pass, const std::string& key,
                                                             const EndpointRef& ref) {
  auto raced = co_await async::attempt(racer_->race(pass.ctx, pass.accountKey));
  std::optional<racer::RaceResult> won;
  if (raced) {
    won = raced.take();
  } else {
    Error error = raced.error();
    pass.failureStates.push_back(failureState(ref, classifyBackendError(error)));
    log_.warn("edge race failed", {{"key", key}, {"error", error.message()}});
  }
  co_return won;
}

// Registers one tunnel after the other; an exception from one is logged and the remaining keys
// still get their turn.
Task<void> TunnelModule::registerTunnels(Pass& pass) {
  const std::string device = deviceId();
  for (const auto& key : pass.toStart) {
    auto started = co_await async::attempt(registerTunnel(pass, key, device));
    if (!started) log_.error("tunnel start failed", {{"key", key}, {"error", started.error().message()}});
  }
}

// Obtains a registration and an edge for one tunnel and queues them as a Setup; nothing runs yet.
// The order depends on the protocol: a TCP endpoint without a URL races the edges first, because
// the request names the edge ID, while others register first and race only if the reply names no
// edge.
Task<void> TunnelModule::registerTunnel(Pass& pass, const std::string& key, const std::string& device) {
  const DesiredTunnel& dt = pass.desired.at(key);
  setEndpointState(plainState(dt.ref, status::kConnecting));

  std::optional<racer::RaceResult> raced;

  TunnelOpts topts;
  topts.deviceID = device;
  if (dt.protocol == "tcp" && dt.tunnelURL.empty()) {
    auto r = co_await raceFor(pass, key, dt.ref);
    if (!r) co_return;
    raced = std::move(r);
    topts.protocol = "tcp";
    topts.edgeID = raced->edge.id;
  } else {
    topts.tunnelURL = dt.tunnelURL;
    topts.protocol = dt.protocol;
    // An endpoint that has a URL asks for exactly that one, so a hint would have no use.
    if (dt.tunnelURL.empty()) topts.subdomainHint = dt.subdomainHint;
  }

  Context callCtx = pass.ctx.withSurface(surface::recall(dt.ref.projectId));
  auto registered = co_await async::attempt(backend_->registerTunnel(callCtx, pass.accountKey, topts));
  if (!registered) {
    Error error = registered.error();
    pass.failureStates.push_back(failureState(dt.ref, classifyBackendError(error)));
    log_.warn("backend register failed", {{"key", key}, {"error", error.message()}});
    // No Setup holds this transport yet, so neither applyLocked nor recovery would close it.
    if (raced) closeQuietly(raced->transport);
    co_return;
  }
  std::optional<TunnelRegistration> reg = registered.take();

  Pass::Setup setup;
  if (raced) {
    setup.edge = raced->edge;
    setup.raced = raced->transport;
  } else if (reg->edgeServer) {
    setup.edge = *reg->edgeServer;
  } else {
    auto r = co_await raceFor(pass, key, dt.ref);
    if (!r) co_return;
    raced = std::move(r);
    setup.edge = raced->edge;
    setup.raced = raced->transport;
  }
  setup.key = key;
  setup.dt = dt;
  setup.reg = std::move(*reg);
  setup.localTarget = parseLocalTarget(dt.localTarget);
  pass.setups.push_back(std::move(setup));
}

// Needs mu_. Gives each edge host one live connection. If two setups of a pass name the same host,
// the first creates the connection with its raced transport; the second gets that connection back
// and its own transport is closed.
std::shared_ptr<EdgeConnection> TunnelModule::connectionForLocked(Pass& pass, const EdgeServer& edge,
                                                                  const std::string& accountKey,
                                                                  std::shared_ptr<Transport> raced) {
  auto it = conns_.find(edge.host);
  if (it != conns_.end() && !it->second->ended()) {
    closeQuietly(raced);
    return it->second;
  }
  if (it != conns_.end()) {
    // Never two connections for one tunnel: the ended one goes with its
    // tunnels, which the next pass starts on the new one.
    log_.warn("replacing an ended edge connection", {{"edge", edge.host}});
    forgetTunnelsOfLocked(it->second);
    pass.toStop.push_back(it->second);
    // The tunnels just forgotten were not planned in this pass, so another one has to start them.
    pass.runAgain = true;
  }
  auto conn = std::make_shared<EdgeConnection>(ex_, edge, accountKey, version_ ? version_->cliVersion() : "",
                                               devMode_, fwd_, dialers_, log_, std::move(raced), opts_.connection);
  // Callbacks go in before start(), so that no report from the running connection finds them
  // unset.
  wireCallbacks(conn);
  conns_[edge.host] = conn;
  conn->start();
  return conn;
}

// Needs mu_. Decides what becomes of one registration now that the world may have moved on during
// the slow calls: discarded if the endpoint changed, kept but not started if the module was paused
// or the key changed, dropped if already running, otherwise started. Each way out before the start
// closes the raced transport.
void TunnelModule::applySetupLocked(Pass& pass, std::size_t setup, const std::string& currentKey) {
  auto& s = pass.setups[setup];
  const auto& ref = s.dt.ref;
  const std::string& url = s.reg.tunnelURL;
  if (!endpointHolds(*store_, ref, s.dt.tunnelURL)) {
    // Removed or moved while it registered: its registration is deleted and
    // the next pass starts whatever is desired now.
    log_.info("endpoint changed during registration", {{"key", s.key}});
    if (!url.empty()) pendingDeletes_[toLower(url)] = url;
    pass.runAgain = true;
    closeQuietly(s.raced);
    return;
  }
  std::optional<std::string> stored;
  // Stores a URL the backend assigned, if it differs from the configured one. The store answers
  // with the form it keeps; a refusal is logged and leaves stored empty.
  auto saveAssigned = [&] {
    if (url.empty() || url == s.dt.tunnelURL) return;
    try {
      stored = store_->setEndpointURL(ref.projectId, ref.serviceId, ref.index, url);
    } catch (const std::exception& e) {
      log_.warn("failed to persist tunnel URL", {{"error", e.what()}});
    }
  };

  if (paused_ || currentKey != pass.accountKey) {
    if (!paused_) {
      // A different key means the tunnel should start again under it; no key means it ends as
      // idle.
      if (!currentKey.empty())
        pass.runAgain = true;
      else
        pass.abandonedStates.push_back(plainState(ref, status::kIdle, url));
    }
    // The assigned URL is saved even though nothing starts, so a later pass asks for the same one,
    // and as a known URL it is deleted once it leaves the configuration.
    saveAssigned();
    if (stored) knownURLs_[toLower(*stored)] = *stored;
    closeQuietly(s.raced);
    return;
  }

  // Keyed by what the store holds, so the next pass finds nothing to do
  // even when the store refused the URL or stored a de-duplicated one.
  std::string runKey = s.key;
  std::string stamp = s.dt.configStamp;
  saveAssigned();
  if (stored) {
    // If the edge URL is "Demo" and the store keeps "Demo-2", the key becomes "demo-2" while
    // tunnelURL below stays "Demo".
    runKey = toLower(*stored);
    // Computed from the stored URL, as planLocked compares it with a stamp built from the store;
    // the old stamp would tear the tunnel down again.
    stamp = configStamp(*stored, s.dt.protocol, s.dt.frontendScheme);
    knownURLs_[runKey] = *stored;
  } else if (!s.dt.tunnelURL.empty()) {
    knownURLs_[toLower(s.dt.tunnelURL)] = s.dt.tunnelURL;
  }
  // inflight_ guarded s.key, but the stored URL can lead to another key that is already running.
  if (running_.count(runKey)) {
    closeQuietly(s.raced);
    return;
  }
  auto conn = connectionForLocked(pass, s.edge, pass.accountKey, std::move(s.raced));
  connection::TunnelEntry entry{runKey, ref, url, s.reg.otp, s.localTarget, s.dt.protocol, s.dt.localTarget};
  conn->addTunnel(runKey, std::move(entry));
  // Added under the same lock as the connection's entry, so a report arriving early waits on mu_
  // and then finds the tunnel. connKey keeps the key given to the connection even if saveTunnelURL
  // later moves this entry.
  running_[runKey] = RunningTunnel{.ref = ref,
                                   .tunnelURL = url,
                                   .localTarget = s.localTarget,
                                   .protocol = s.dt.protocol,
                                   .frontendScheme = s.dt.frontendScheme,
                                   .configStamp = stamp,
                                   .edgeKey = s.edge.host,
                                   .edgeID = s.edge.id,
                                   .disabled = false,
                                   .connKey = runKey,
                                   .conn = conn};
}

// Needs mu_. Reads the account key afresh, applies each setup on its own so one failure spares the
// others, and then returns keys, failed deletes and idle connections.
void TunnelModule::applyLocked(Pass& pass) {
  const std::string currentKey = getCredential();
  for (std::size_t i = 0; i < pass.setups.size(); ++i) {
    auto& s = pass.setups[i];
    std::optional<std::string> failure;
    try {
      applySetupLocked(pass, i, currentKey);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure) continue;
    // Does nothing if the transport was already moved into a connection, since the moved-from
    // pointer is null.
    closeQuietly(s.raced);
    log_.error("tunnel start failed", {{"key", s.key}, {"error", *failure}});
  }
  pass.applied = true;
  // Released in the same lock hold that added the running entries; otherwise another pass could
  // see a started key as neither in flight nor running and start it twice.
  for (const auto& k : pass.addedInflight) inflight_.erase(k);
  pass.inflightReleased = true;
  for (const auto& url : pass.failedDeletes) pendingDeletes_[toLower(url)] = url;
  // Must follow the setups: a connection whose last tunnel was torn down may have just received a
  // new one. Those left without an enabled tunnel are taken out.
  for (auto it = conns_.begin(); it != conns_.end();) {
    bool used = false;
    for (const auto& [key, rt] : running_)
      if (!rt.disabled && rt.conn == it->second) {
        used = true;
        break;
      }
    if (used) {
      ++it;
      continue;
    }
    pass.toStop.push_back(it->second);
    it = conns_.erase(it);
  }
}

// Runs without mu_, which applyStates takes. The order of the lists matters where an endpoint is
// in two of them: a changed tunnel is first shown as connecting and, if its new registration
// failed, ends on the error.
Task<void> TunnelModule::finishPass(Pass& pass) {
  for (auto& c : pass.toStop) c->stop();
  applyStates(pass.offStates);
  applyStates(pass.failureStates);
  applyStates(pass.abandonedStates);
  for (const auto* list : {&pass.offStates, &pass.failureStates, &pass.abandonedStates})
    for (const auto& u : *list)
      if (u.errCode == "network") pass.networkRetry = true;

  // The immediate pass also covers failed deletes, which applyLocked has put back into
  // pendingDeletes_.
  if (pass.runAgain) {
    spawnReconcile(pass.ctx);
  } else if (pass.networkRetry) {
    auto delay = retryDelays_.next(kNetworkRetryKey);
    log_.debug("connectivity failure; scheduling reconcile retry", {{"delay", delay}});
    scheduleReconcile(delay);
  } else {
    retryDelays_.reset(kNetworkRetryKey);
  }
  // Last, so an exception from it reaches reconcile after the pass has settled its keys and
  // deletes, leaving recovery nothing to undo.
  co_await features_->syncPolicies(pass.ctx);
}

// shared_from_this keeps the module alive for the whole pass. Passes may overlap, which is what
// inflight_ and the rechecks in applySetupLocked are for.
void TunnelModule::spawnReconcile(Context ctx) {
  async::spawn(asio::make_strand(ex_), "reconcile", runPass(shared_from_this(), std::move(ctx)), log_);
}

// Calls are not merged: each one sleeps and runs its own pass.
void TunnelModule::scheduleReconcile(Backoff::Duration delay) {
  async::spawn(asio::make_strand(ex_), "reconcile retry", runPassAfter(shared_from_this(), delay), log_);
}

// Takes self by value so the coroutine frame owns it. reconcile handles failures of the steps;
// this catches what its recovery or rescheduling throws.
Task<void> TunnelModule::runPass(std::shared_ptr<TunnelModule> self, Context ctx) {
  try {
    co_await self->reconcile(ctx);
  } catch (const std::exception& e) {
    self->log_.error("reconcile panic", {{"error", e.what()}});
  }
}

Task<void> TunnelModule::runPassAfter(std::shared_ptr<TunnelModule> self, Backoff::Duration delay) {
  // Uses the module's context, since the pass that asked for the retry is over by the time it
  // runs.
  Context ctx = self->ctx_;
  auto slept = co_await async::attempt(async::sleep(ctx, delay));
  if (!slept) co_return;
  if (ctx.done()) co_return;
  co_await runPass(self, ctx);
}

}  // namespace wendrift::tunnel::engine
