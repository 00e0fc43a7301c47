// What the edges report about tunnels becomes the runtime state of their
// endpoints; rejections drop the tunnel and schedule its return.

#include <boost/asio/strand.hpp>
#include <boost/json/value_from.hpp>

#include "base/spawn.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "configstore/store.hpp"
#include "models/endpoint_state.hpp"
#include "modules/tunnel/engine/tunnel_module.hpp"

namespace wendrift::tunnel::engine {

namespace bj = boost::json;
namespace status = models::status;

// Sets no error fields, so writing the result replaces an earlier error of the endpoint.
StateUpdate plainState(EndpointRef ref, std::string_view st, std::string tunnelURL) {
  StateUpdate u;
  u.ref = std::move(ref);
  u.status = std::string(st);
  u.tunnelURL = std::move(tunnelURL);
  return u;
}

namespace {

// Keeps the connection alive until its deregister is done.
Task<void> forgetTunnel(std::shared_ptr<EdgeConnection> conn, std::string key) {
  co_await conn->deregisterTunnel(std::move(key));
}

}  // namespace

// Needs mu_. Tries the key first, then the URL the edge knows, because the two differ when the
// store kept another form. With key "demo-2" and tunnelURL "Demo", a search for "demo" misses the
// key and matches in the loop.
std::map<std::string, TunnelModule::RunningTunnel>::iterator TunnelModule::findRunningLocked(
    const std::string& url) {
  auto it = running_.find(toLower(url));
  if (it != running_.end()) return it;
  for (it = running_.begin(); it != running_.end(); ++it)
    if (equalFold(it->second.tunnelURL, url)) return it;
  return running_.end();
}

// Finds the endpoint's present index, trusting the URL over ref.index, which may be outdated. It
// asks the store for the URL, then for the key of the running tunnel, and returns nothing if
// neither leads to an endpoint. Takes mu_, so callers must not hold it.
std::optional<int> TunnelModule::locateEndpoint(const EndpointRef& ref, const std::string& url) {
  // Without a URL the index is all there is to go by.
  if (url.empty()) return ref.index;
  int idx = resolveEndpointIdx(*store_, ref.projectId, ref.serviceId, url);
  if (idx >= 0) return idx;
  // The store may hold the URL in another (refused or de-duplicated) form
  // than the edge knows; the running tunnel's key is what the store holds.
  std::string key;
  EndpointRef runningRef;
  {
    std::lock_guard lk(mu_);
    auto it = findRunningLocked(url);
    if (it == running_.end() || it->second.ref.projectId != ref.projectId ||
        it->second.ref.serviceId != ref.serviceId)
      return std::nullopt;
    key = it->first;
    runningRef = it->second.ref;
  }
  // Such a key is not a URL the store could be searched for; the running ref is used, whose index
  // planLocked keeps up to date.
  if (hasPrefix(key, "_new/")) return runningRef.index;
  idx = resolveEndpointIdx(*store_, ref.projectId, ref.serviceId, key);
  if (idx >= 0) return idx;
  return std::nullopt;
}

// Writes one state to the store and announces it. Call it without mu_. An update whose endpoint
// can't be found is dropped without a notice.
void TunnelModule::setEndpointState(const StateUpdate& u) {
  auto idx = locateEndpoint(u.ref, u.tunnelURL);
  if (!idx) return;
  // A tunnel whose endpoint was removed meanwhile has nothing to report on,
  // and its state must not land on whatever endpoint took its index.
  auto service = findService(*store_, u.ref.projectId, u.ref.serviceId);
  if (!service || *idx < 0 || *idx >= static_cast<int>(service->endpoints.size())) return;
  models::EndpointState st;
  if (!u.tunnelURL.empty()) {
    std::lock_guard lk(mu_);
    // The edge is known only while the tunnel is in running_, which is why handleTunnelStateChange
    // writes the state before it erases the entry.
    if (auto it = findRunningLocked(u.tunnelURL); it != running_.end()) st.edgeID = it->second.edgeID;
  }
  st.status = models::EndpointStatus(u.status);
  st.error = u.errMsg;
  st.errorCode = u.errCode;
  st.fatal = u.fatal;
  if (!u.linkURL.empty()) {
    st.linkURL = u.linkURL;
    st.linkLabel = u.linkLabel;
  }
  st.tunnelURL = u.tunnelURL;
  st.updatedAt = now();
  // Stored before the notification, so a listener that reads the store back finds this state.
  store_->setEndpointState(u.ref.projectId, u.ref.serviceId, *idx, st);
  if (!notify_) return;
  bj::object params;
  params["project_id"] = u.ref.projectId;
  params["service_id"] = u.ref.serviceId;
  params["endpoint_idx"] = *idx;
  params["state"] = bj::value_from(st);
  notify_("tunnel.state-changed", bj::value(std::move(params)));
}

// A failed write is logged and the remaining updates are still applied.
void TunnelModule::applyStates(const std::vector<StateUpdate>& updates) {
  for (const auto& u : updates) {
    try {
      setEndpointState(u);
    } catch (const std::exception& e) {
      log_.error("endpoint state not written", {{"project_id", u.ref.projectId}, {"error", e.what()}});
    }
  }
}

// Turns a connection's report into endpoint state. A connected tunnel has its URL saved and its
// retry delay reset; a plain disconnect changes just the state; a rejection also removes the
// tunnel from running_ and queues the pass that follows up.
void TunnelModule::handleTunnelStateChange(const std::weak_ptr<EdgeConnection>& from, const EndpointRef& ref,
                                           const std::string& url, bool connected, const std::string& errMsg,
                                           const std::string& errCode, bool fatal, const std::string& linkURL,
                                           const std::string& linkLabel) {
  auto reporter = from.lock();
  {
    // A connection that has been replaced speaks for nothing any more; one
    // dropped from the table (refused key) still reports each of its
    // tunnels.
    std::lock_guard lk(mu_);
    auto c = reporter ? conns_.find(reporter->edge().host) : conns_.end();
    // A connection missing from the table passes, one whose host now belongs to another does not.
    // Beyond this check reporter is set, which the code below relies on.
    bool replaced = !reporter || (c != conns_.end() && c->second != reporter);
    if (replaced) {
      log_.debug("ignoring report of a replaced edge connection", {{"tunnel_url", url}});
      return;
    }
  }
  const std::string key = toLower(url);
  if (connected) {
    // Saved first, so the state finds the endpoint even when the edge
    // confirmed another URL than the one registered.
    auto stored = saveTunnelURL(ref, url);
    setEndpointState(plainState(ref, status::kConnected, stored.value_or(url)));
    // Same lowercase key as the retry below, so the next rejection starts from the first delay
    // again.
    retryDelays_.reset(key);
    return;
  }

  StateUpdate u = plainState(ref, errMsg.empty() ? status::kDisconnected : status::kError, url);
  if (!errMsg.empty()) {
    u.errMsg = errMsg;
    u.errCode = errCode;
    u.fatal = fatal;
    u.linkURL = linkURL;
    u.linkLabel = linkLabel;
  }
  // Must precede the erase below, which removes the entry that supplies the edge ID.
  setEndpointState(u);

  // Both must be empty. A report with a code but no message is shown as disconnected, yet counts
  // as a rejection and is retried here.
  if (errMsg.empty() && errCode.empty()) {
    log_.debug("transient disconnect, edge connection will retry", {{"tunnel_url", url}});
    return;
  }
  std::shared_ptr<EdgeConnection> toStop;
  std::string unsent;
  {
    std::lock_guard lk(mu_);
    auto it = findRunningLocked(url);
    // Only the connection holding the tunnel speaks for it.
    if (it != running_.end() && it->second.conn != reporter) it = running_.end();
    // The refused connection leaves the table so a later pass can open a new one for its host.
    // When its other tunnels report the same code, the table no longer holds it and it is not
    // stopped a second time.
    if (errCode == "auth_failed") {
      if (it != running_.end()) racer_->invalidateEdge(it->second.edgeKey);
      auto c = conns_.find(reporter->edge().host);
      if (c != conns_.end() && c->second == reporter) {
        toStop = reporter;
        conns_.erase(c);
      }
    }
    if (it != running_.end()) {
      // A tunnel whose registration was not sent stays in the connection's
      // table; the retry registers it anew, and until then it must not come
      // back on a reconnect that nothing here would deregister.
      if (errCode == "send_failed") unsent = it->second.connKey;
      running_.erase(it);
    }
  }
  // Stopped after mu_ is released, like the connections of a pass.
  if (toStop) toStop->stop();
  if (!unsent.empty())
    async::spawn(boost::asio::make_strand(ex_), "forget unsent tunnel", forgetTunnel(reporter, unsent), log_);
  if (ctx_.done()) return;
  if (fatal) {
    // The fatal state is already stored, so planLocked does not start this tunnel again. The pass
    // still runs at once and takes out a connection left without tunnels.
    spawnReconcile(ctx_);
    return;
  }
  // The delay belongs to this tunnel's URL, so one that keeps being rejected does not slow the
  // retries of others.
  auto delay = retryDelays_.next(key);
  log_.debug("scheduling retry after rejection", {{"tunnel_url", url}, {"code", errCode}, {"delay", delay}});
  scheduleReconcile(delay);
}

void TunnelModule::handleTunnelConnecting(const EndpointRef& ref, const std::string& url) {
  setEndpointState(plainState(ref, status::kConnecting, url));
}

void TunnelModule::handleTunnelStatus(const EndpointRef& ref, const std::string& url, const std::string& st) {
  if (st == status::kIssuingCert) {
    setEndpointState(plainState(ref, status::kIssuingCert, url));
    return;
  }
  log_.debug("ignoring unknown tunnel status", {{"status", st}, {"tunnel_url", url}});
}

// Gets a new OTP by registering the same URL again and uses nothing else from the reply. It takes
// its arguments by value because they must outlive the caller's references, and locks the weak
// pointer when it runs, which then holds the module until the call returns.
Task<std::string> TunnelModule::refreshOTP(std::weak_ptr<TunnelModule> weak, Context ctx, std::string url,
                                           std::string protocol) {
  auto self = weak.lock();
  if (!self) throw Error("tunnel module is gone");
  // Unlike getCredential, this fails when there is no key, so no request goes out without one.
  std::string accountKey = self->features_->rpcCredential();
  TunnelOpts opts;
  opts.tunnelURL = url;
  opts.protocol = protocol;
  opts.deviceID = self->deviceId();
  auto reg = co_await self->backend_->registerTunnel(ctx, accountKey, opts);
  co_return reg.otp;
}

// Saves a confirmed URL and returns the form the store kept, or nothing if it was not saved. It
// then brings the running entry in line with the store. Takes mu_ itself, so call it without the
// lock.
std::optional<std::string> TunnelModule::saveTunnelURL(const EndpointRef& ref, const std::string& url) {
  if (url.empty()) return std::nullopt;
  int idx = resolveEndpointIdx(*store_, ref.projectId, ref.serviceId, url);
  std::string previousURL;
  if (idx < 0) {
    // A URL the edge confirmed in place of the registered one goes to the
    // tunnel's own endpoint only: one without a URL yet, or holding the URL
    // its running tunnel was registered under.
    auto service = findService(*store_, ref.projectId, ref.serviceId);
    if (!service || ref.index < 0 || ref.index >= static_cast<int>(service->endpoints.size())) return std::nullopt;
    previousURL = service->endpoints[ref.index].url;
    if (!previousURL.empty()) {
      std::lock_guard lk(mu_);
      auto it = findRunningLocked(previousURL);
      if (it == running_.end() || it->second.ref.projectId != ref.projectId ||
          it->second.ref.serviceId != ref.serviceId) {
        log_.debug("not saving confirmed tunnel URL over another endpoint's", {{"tunnel_url", url}});
        return std::nullopt;
      }
    }
    idx = ref.index;
  }
  std::string stored;
  try {
    stored = store_->setEndpointURL(ref.projectId, ref.serviceId, idx, url);
  } catch (const std::exception& e) {
    log_.debug("failed to persist tunnel URL", {{"error", e.what()}});
    return std::nullopt;
  }
  std::lock_guard lk(mu_);
  auto it = findRunningLocked(url);
  // The entry may still be filed under the URL it was registered with, if the edge confirmed a
  // different one.
  if (it == running_.end() && !previousURL.empty()) it = findRunningLocked(previousURL);
  if (it == running_.end()) return stored;
  RunningTunnel rt = it->second;
  rt.tunnelURL = url;
  // Without the new stamp the next planLocked would see a changed configuration and tear the
  // tunnel down.
  rt.configStamp = configStamp(stored, rt.protocol, rt.frontendScheme);
  const std::string newKey = toLower(stored);
  if (it->first == newKey) {
    it->second = rt;
  } else if (!running_.count(newKey)) {
    // Works on the copy in rt, as the erase ends the entry. Its connKey stays the same, so the
    // connection can still be told which tunnel to drop. If another tunnel already has the new
    // key, both entries are left as they are.
    running_.erase(it);
    running_[newKey] = rt;
  }
  return stored;
}

// Lifts the block that planLocked puts on endpoints with a fatal error, so the next pass may start
// them. Writes to the store directly, so no state notification is sent.
void TunnelModule::clearFatalErrors() {
  for (const auto& [key, dt] : buildDesired(*store_)) {
    auto st = store_->getEndpointState(dt.ref.projectId, dt.ref.serviceId, dt.ref.index);
    if (st.status != status::kError || !st.fatal) continue;
    // A fresh state drops the old error, code and link along with the fatal flag.
    models::EndpointState cleared;
    cleared.status = models::EndpointStatus(status::kIdle);
    cleared.updatedAt = now();
    store_->setEndpointState(dt.ref.projectId, dt.ref.serviceId, dt.ref.index, cleared);
  }
}

// Must run before the connection starts. The callbacks hold weak pointers: the module owns its
// connections, so a strong one back to it, or from a connection to itself, would keep both from
// being freed.
void TunnelModule::wireCallbacks(const std::shared_ptr<EdgeConnection>& conn) {
  std::weak_ptr<TunnelModule> weak = weak_from_this();
  std::weak_ptr<EdgeConnection> from = conn;
  conn->onStateChange = [weak, from](const EndpointRef& ref, const std::string& url, bool connected,
                                     const std::string& msg, const std::string& code, bool fatal,
                                     const std::string& link, const std::string& label) {
    if (auto self = weak.lock()) self->handleTunnelStateChange(from, ref, url, connected, msg, code, fatal, link, label);
  };
  conn->onConnecting = [weak](const EndpointRef& ref, const std::string& url) {
    if (auto self = weak.lock()) self->handleTunnelConnecting(ref, url);
  };
  conn->onStatusUpdate = [weak](const EndpointRef& ref, const std::string& url, const std::string& st,
                                const std::map<std::string, std::string>&) {
    if (auto self = weak.lock()) self->handleTunnelStatus(ref, url, st);
  };
  // The pass started here finds the ended connection in dropEndedConnectionsLocked and restarts
  // its tunnels. Once the module's context is done, nothing is started.
  conn->onEnded = [weak] {
    if (auto self = weak.lock(); self && !self->ctx_.done()) self->spawnReconcile(self->ctx_);
  };
  conn->refreshOtp = [weak](const Context& ctx, const std::string& url, const std::string& protocol) {
    return refreshOTP(weak, ctx, url, protocol);
  };
}

}  // namespace wendrift::tunnel::engine
