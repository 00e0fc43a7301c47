#pragma once
// The daemon's "tunnel" module: keeps every enabled wendrift endpoint
// registered with the backend and carried by an edge connection, turns what
// the edges report into endpoint states, and hosts the public URL features.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/context.hpp"
#include "base/log.hpp"
#include "bus/bus.hpp"
#include "modules/module.hpp"
#include "modules/tunnel/backend/backend_client.hpp"
#include "modules/tunnel/connection/edge_connection.hpp"
#include "modules/tunnel/engine/desired.hpp"
#include "modules/tunnel/engine/public_url_features.hpp"
#include "modules/tunnel/engine/retry_delays.hpp"
#include "modules/tunnel/racer/edge_racer.hpp"

namespace wendrift::inspector {
class InspectorModule;
}
namespace wendrift::modules::stats {
class StatsModule;
}

namespace wendrift::tunnel::engine {

using connection::EdgeConnection;

struct TunnelModuleOptions {
  boost::asio::any_io_executor executor;
  std::shared_ptr<inspector::InspectorModule> inspector;  // may be null
  std::shared_ptr<modules::stats::StatsModule> stats;      // may be null
  // Unset: the settings of the environment for the daemon's mode.
  std::optional<BackendClientOptions> backend;
  // Unset: QUIC and SSH over TLS.
  std::optional<EdgeConnection::Dialers> dialers;
  racer::RacerOptions racer;
  connection::EdgeConnectionOptions connection;
  Backoff retryBackoff{std::chrono::seconds(1), std::chrono::seconds(60), 0.25};
  std::chrono::steady_clock::duration backendDeleteTimeout = std::chrono::seconds(5);
  // Ends the daemon's quick-only mode (folder publishing needs every project).
  std::function<void()> startAllProjects;
  features::SnapshotOptions snapshots;
};

// One endpoint state write of the tunnel engine.
struct StateUpdate {
  EndpointRef ref;
  std::string status;
  std::string errMsg;
  std::string errCode;
  std::string tunnelURL;
  bool fatal = false;
  std::string linkURL;
  std::string linkLabel;
};

// A state without error fields.
StateUpdate plainState(EndpointRef ref, std::string_view status, std::string tunnelURL = "");

class TunnelModule : public modules::Module, public std::enable_shared_from_this<TunnelModule> {
 public:
  explicit TunnelModule(TunnelModuleOptions opts);
  ~TunnelModule() override;

  std::string name() const override { return "tunnel"; }
  Task<void> init(const Context& ctx, const modules::Deps& deps) override;
  Task<void> start(const Context& ctx) override;
  Task<void> stop(const Context& ctx) override;
  Task<modules::RpcResult> handleRPC(const Context& ctx, const std::string& method,
                                     const std::string& params) override;

  // One pass bringing what runs in line with the configuration.
  Task<void> reconcile(Context ctx);
  // The account key from the settings, empty when none.
  std::string getCredential() const;

 private:
  struct RunningTunnel {
    EndpointRef ref;
    std::string tunnelURL;
    std::string localTarget;  // "host:port"
    std::string protocol;
    std::string frontendScheme;
    std::string configStamp;
    std::string edgeKey;
    std::string edgeID;
    bool disabled = false;
    // The key the edge connection knows the tunnel by; stays when a
    // confirmed URL re-keys the entry here.
    std::string connKey;
    // The connection that holds the tunnel's registration; none while
    // switched off.
    std::shared_ptr<EdgeConnection> conn;
  };
  struct Pass;

  // Reconciler steps.
  void stopStaleConnections(const std::string& accountKey);
  Task<void> reconcileSteps(Pass& pass);
  void recoverFromPanic(Pass& pass);
  void dropEndedConnectionsLocked(Pass& pass);
  void planLocked(Pass& pass);
  Task<void> registerTunnels(Pass& pass);
  Task<void> registerTunnel(Pass& pass, const std::string& key, const std::string& device);
  // The race's winner, or nullopt with the failure queued and logged.
  Task<std::optional<racer::RaceResult>> raceFor(Pass& pass, const std::string& key, const EndpointRef& ref);
  void applyLocked(Pass& pass);
  void applySetupLocked(Pass& pass, std::size_t setup, const std::string& currentKey);
  Task<void> finishPass(Pass& pass);
  Task<void> reconcileBody(Pass& pass);
  std::shared_ptr<EdgeConnection> connectionForLocked(Pass& pass, const EdgeServer& edge,
                                                      const std::string& accountKey, std::shared_ptr<Transport> raced);
  // Takes the tunnels an ended connection held out of running_, so a pass
  // starts them again on a new one.
  void forgetTunnelsOfLocked(const std::shared_ptr<EdgeConnection>& ended);
  void spawnReconcile(Context ctx);
  void scheduleReconcile(Backoff::Duration delay);
  static Task<void> runPass(std::shared_ptr<TunnelModule> self, Context ctx);
  static Task<void> runPassAfter(std::shared_ptr<TunnelModule> self, Backoff::Duration delay);
  std::string deviceId() const;

  // State changes.
  void setEndpointState(const StateUpdate& u);
  // Where a state for this tunnel goes: the endpoint holding the URL, else
  // the endpoint of the running tunnel that carries it; nullopt drops it.
  std::optional<int> locateEndpoint(const EndpointRef& ref, const std::string& url);
  std::map<std::string, RunningTunnel>::iterator findRunningLocked(const std::string& url);
  void applyStates(const std::vector<StateUpdate>& updates);
  void handleTunnelStateChange(const std::weak_ptr<EdgeConnection>& from, const EndpointRef& ref,
                               const std::string& url, bool connected, const std::string& errMsg,
                               const std::string& errCode, bool fatal, const std::string& linkURL,
                               const std::string& linkLabel);
  void handleTunnelConnecting(const EndpointRef& ref, const std::string& url);
  void handleTunnelStatus(const EndpointRef& ref, const std::string& url, const std::string& status);
  static Task<std::string> refreshOTP(std::weak_ptr<TunnelModule> weak, Context ctx, std::string url,
                                      std::string protocol);
  // The URL as the store now holds it, or nullopt when not saved.
  std::optional<std::string> saveTunnelURL(const EndpointRef& ref, const std::string& url);
  void clearFatalErrors();
  void wireCallbacks(const std::shared_ptr<EdgeConnection>& conn);

  // Life cycle and methods.
  void handleSuspend();
  void handleResume(const Context& ctx, bool clearErrors);
  Task<void> cleanupQuickTunnels();
  boost::json::value handleList();
  boost::json::value handleTCPStats();
  std::vector<std::shared_ptr<EdgeConnection>> takeAllConnectionsLocked();

  // Stops each connection and waits until each has told the edge to forget
  // its tunnels and closed (each within its own close timeout).
  Task<void> stopConnections(std::vector<std::shared_ptr<EdgeConnection>> conns);

  TunnelModuleOptions opts_;
  boost::asio::any_io_executor ex_;

  mutable std::mutex mu_;
  std::map<std::string, RunningTunnel> running_;
  std::set<std::string> inflight_;
  std::map<std::string, std::shared_ptr<EdgeConnection>> conns_;  // by edge host
  bool paused_ = false;
  std::map<std::string, std::string> knownURLs_;
  std::map<std::string, std::string> pendingDeletes_;

  std::shared_ptr<BackendClient> backend_;
  std::shared_ptr<racer::EdgeRacer> racer_;
  std::shared_ptr<forwarder::Forwarder> fwd_;
  EdgeConnection::Dialers dialers_;
  RetryDelays retryDelays_;
  std::shared_ptr<PublicUrlFeatures> features_;

  std::shared_ptr<configstore::Store> store_;
  std::shared_ptr<bus::EventBus> bus_;
  bool devMode_ = false;
  std::shared_ptr<config::VersionInfo> version_;
  Logger log_;
  modules::Notifier notify_;
  std::shared_ptr<modules::EventCapturer> analytics_;

  Context ctx_;
  CancelFunc cancel_;
  std::vector<bus::Unsubscribe> unsub_;
};

}  // namespace wendrift::tunnel::engine
