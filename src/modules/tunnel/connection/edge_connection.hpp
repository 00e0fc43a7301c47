#pragma once
// One connection from the daemon to one edge server: dial (QUIC, then SSH),
// present the account key, register the tunnels placed on this edge, hand
// every data stream the edge opens to the forwarder, ping, and reconnect
// with a growing delay when the connection breaks.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "modules/tunnel/backend/records.hpp"
#include "modules/tunnel/backoff/backoff.hpp"
#include "modules/tunnel/forwarder/forwarder.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::wire {
class ControlCodec;
struct Envelope;
}  // namespace wendrift::tunnel::wire

namespace wendrift::tunnel::connection {

using forwarder::EndpointRef;

// A tunnel this connection carries.
struct TunnelEntry {
  std::string key;
  EndpointRef ref;
  std::string tunnelUrl;  // empty until known; the edge may rename it
  std::string otp;
  std::string localTarget;  // "host:port"
  std::string protocol;     // "http" or "tcp"
  std::string targetUrl;
};

struct EdgeConnectionOptions {
  std::chrono::steady_clock::duration quicTimeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration sshTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(20);
  // How long a stop waits for the edge to take its deregistrations before
  // it closes the transport anyway.
  std::chrono::steady_clock::duration closeTimeout = std::chrono::seconds(2);
  Backoff backoff{};
  // Picks the loop (an executor run by one thread) that a dialled transport
  // and the forwarding of its streams run on, so a request never changes
  // threads. Unset: the connection's executor.
  std::function<boost::asio::any_io_executor()> dataLoop;
};

class EdgeConnection : public std::enable_shared_from_this<EdgeConnection> {
 public:
  // (ref, tunnel URL, connected, error message, error code, fatal, link URL, link label)
  using StateChange = std::function<void(const EndpointRef&, const std::string&, bool, const std::string&,
                                         const std::string&, bool, const std::string&, const std::string&)>;
  using Connecting = std::function<void(const EndpointRef&, const std::string&)>;
  using StatusUpdate = std::function<void(const EndpointRef&, const std::string&, const std::string&,
                                          const std::map<std::string, std::string>&)>;
  // (context, tunnel URL, protocol) -> a fresh one-time password.
  using OtpRefresher = std::function<Task<std::string>(const Context&, const std::string&, const std::string&)>;

  struct Dialers {
    DialFunc quic;
    DialFunc ssh;  // may be empty: then only QUIC is tried
  };

  // preDialled, when given, serves the first attempt only.
  EdgeConnection(boost::asio::any_io_executor ex, EdgeServer edge, std::string accountKey, std::string clientVersion,
                 bool devMode, std::shared_ptr<forwarder::Forwarder> forwarder, Dialers dialers, Logger log,
                 std::shared_ptr<Transport> preDialled = nullptr, EdgeConnectionOptions opts = {});

  // Set before start(); onStatusUpdate and refreshOtp may stay empty.
  StateChange onStateChange;
  Connecting onConnecting;
  StatusUpdate onStatusUpdate;
  OtpRefresher refreshOtp;
  // Called when the loop ends by a fault, not by stop() or a refused key.
  std::function<void()> onEnded;

  // Runs the connection loop on a task of its own. Called once.
  void start();
  // Keeps the entry under key and sends it at once while the edge serves
  // this connection; throws the send's error.
  Task<void> registerTunnel(std::string key, TunnelEntry entry);
  // Keeps the entry under key and sends it on a task of its own while the
  // edge serves this connection; a failed send is reported as "send_failed".
  // Never waits, so callers may hold their own lock.
  void addTunnel(std::string key, TunnelEntry entry);
  // Points the tunnel at its endpoint's new index; nothing is sent.
  void updateRef(const std::string& key, const EndpointRef& ref);
  // Forgets the tunnel and tells the edge. When that cannot be sent, the
  // attempt's transport is closed, so the edge drops the tunnel with it and
  // the connection dials again for the others. Never throws.
  Task<void> deregisterTunnel(std::string key);
  // Ends the connection for good without waiting: control messages already
  // under way go out, the edge is told to forget every tunnel still held,
  // then the transport closes (at the latest after closeTimeout).
  void stop();
  // Resumes once the transport a stop() found has been closed; at once when
  // there was none.
  Task<void> closed() { return closing_.wait(); }

  const EdgeServer& edge() const { return edge_; }
  const std::string& accountKey() const { return credential_; }
  // Stopped, ended for good by the edge's refusal of the account key, or
  // ended by a fault in its loop.
  bool ended() const { return ctx_.done(); }

 private:
  using Codec = std::shared_ptr<wire::ControlCodec>;

  static Task<void> runLoop(std::shared_ptr<EdgeConnection> self);
  Task<void> loop();
  // Runs a callback; what it throws is logged, never passed on.
  template <class F>
  void guarded(const char* callback, F&& call) const;
  Task<void> attempt();
  Task<std::shared_ptr<Transport>> dial(std::optional<boost::asio::any_io_executor> loop);
  Task<void> serve(std::shared_ptr<Transport> transport, Codec codec);
  static Task<void> acceptLoop(std::shared_ptr<EdgeConnection> self, std::shared_ptr<Transport> transport,
                               bool onDataLoop);
  static Task<void> pingLoop(std::shared_ptr<EdgeConnection> self, Codec codec);
  Task<void> controlReader(Codec codec);
  void dispatch(const wire::Envelope& e);
  void onEdgeError(const wire::Envelope& e);
  void onTunnelStatus(const wire::Envelope& e);
  void onTunnelRejected(const wire::Envelope& e);
  void onTunnelRegistered(const wire::Envelope& e);
  void onTunnelForceClose(const wire::Envelope& e);
  void onTunnelDeregistered(const wire::Envelope& e);
  // The endpoint of the tunnel holding url; forget drops the tunnel.
  std::optional<EndpointRef> refOfUrl(const std::string& url, bool forget);
  // Stores the entry under key; the codec to send it on, null while not served.
  Codec keep(const std::string& key, TunnelEntry& entry);
  // A control send for the tunnel under key while it is held and the
  // connection is not stopped: its codec, counted in sends_ until
  // endSend(); null otherwise.
  Codec beginSend(const std::string& key);
  void endSend() { sends_.done(); }
  Task<void> sendRegister(Codec codec, TunnelEntry entry);
  Task<void> sendDeregister(Codec codec, std::string url);
  static Task<void> sendQueued(std::shared_ptr<EdgeConnection> self, Codec codec, TunnelEntry entry);
  // Closes the transport of the attempt that codec belongs to, if it is current.
  void dropAttempt(const Codec& codec);
  static Task<void> farewell(std::shared_ptr<EdgeConnection> self, Codec codec, std::shared_ptr<Transport> t,
                             std::vector<std::string> urls);
  static Task<void> closeDeadline(std::shared_ptr<EdgeConnection> self, std::shared_ptr<Transport> t, Context ctx);
  void finishClose(const std::shared_ptr<Transport>& t);
  // Deregistrations the edge has not answered yet, counted in answers_.
  void expectAnswer(const std::string& url);
  bool takeAnswer(const std::string& url);
  void releaseAnswers();
  struct StateReport {
    EndpointRef ref{};
    std::string url{};
    bool connected = false;
    std::string message{};
    std::string code{};
    bool fatal = false;
    std::string linkUrl{};
    std::string linkLabel{};
  };
  void report(const StateReport& r) const;
  std::vector<TunnelEntry> entries() const;
  void endAttempt(const std::shared_ptr<Transport>& t);

  boost::asio::any_io_executor ex_;
  // Where the current attempt's transport runs; touched by the run loop only.
  boost::asio::any_io_executor streamLoop_;
  const EdgeServer edge_;
  const std::string credential_;
  const std::string clientVersion_;
  const bool devMode_;
  std::shared_ptr<forwarder::Forwarder> forwarder_;
  Dialers dialers_;
  Logger log_;
  const EdgeConnectionOptions opts_;
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;
  std::map<std::string, TunnelEntry> tunnels_;
  std::shared_ptr<Transport> transport_;
  Codec codec_;
  bool hasConnected_ = false;
  std::shared_ptr<Transport> initialTransport_;
  Backoff backoff_;
  bool stopped_ = false;

  async::WaitGroup sends_;    // register and deregister sends under way
  async::WaitGroup closing_;  // 1 from a stop() until its transport is closed
  async::WaitGroup answers_;  // deregistrations the edge has not answered
  std::map<std::string, int> unanswered_;
  std::atomic<bool> closeDone_{false};
  CancelFunc endCloseDeadline_;
};

}  // namespace wendrift::tunnel::connection
