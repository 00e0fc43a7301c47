#pragma once
// JSON-RPC 2.0 over the Unix socket: one JSON object per line each way,
// requests of one connection served in order, notifications to every client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "daemon/client_conn.hpp"
#include "daemon/request_line.hpp"
#include "modules/module.hpp"

namespace wendrift::daemon {

struct RPCServerOptions {
  std::chrono::steady_clock::duration slowThreshold = std::chrono::seconds(5);
  std::size_t maxLineBytes = 10 * 1024 * 1024;
  std::size_t queueLimitBytes = 32 * 1024 * 1024;
  // How long stop() lets connections finish writing before cutting them.
  std::chrono::steady_clock::duration closeGrace = std::chrono::seconds(2);
  // Peers allowed besides root and the daemon's own user (the sudo caller).
  std::set<long> extraAllowedUids;
};

class RPCServer : public std::enable_shared_from_this<RPCServer> {
 public:
  RPCServer(boost::asio::any_io_executor ex, modules::MethodHandler handler, Logger log, RPCServerOptions opts = {});

  // Called once per closed connection with the quick-project ids it registered.
  void setOnClientGone(std::function<void(std::vector<std::string>)> fn);

  // Listens and serves until ctx ends (then only the listener closes) or
  // accepting fails (thrown). Throws "Listen on %s: %w" when it cannot listen.
  async::Task<void> listenAndServe(const Context& ctx, const std::string& address);
  // Resolves once listening has started (or failed), for callers that must
  // not race the socket file.
  async::Task<void> waitListening();
  // Why listening failed, once waitListening has returned.
  const std::optional<Error>& listenFailure() const { return listenFailure_; }

  void notify(const std::string& method, std::optional<boost::json::value> params);
  // Closes the listener and every connection and waits for their tasks.
  async::Task<void> stop();
  std::size_t clientCount() const;

 private:
  static constexpr std::string_view kQueueFullReason = "outgoing queue full (client not reading)";
  // A client cut off for a full queue: who it was and why.
  void logDropped(const ClientConn& conn, const std::string& method) const;
  async::Task<void> connectionTask(std::shared_ptr<ClientConn> conn, Context connCtx);
  async::Task<std::optional<std::string>> serve(std::shared_ptr<ClientConn> conn, const Context& connCtx);
  async::Task<void> handleLine(const std::shared_ptr<ClientConn>& conn, const Context& connCtx, const std::string& line);
  bool peerAllowed(long uid) const;

  boost::asio::any_io_executor ex_;
  modules::MethodHandler handler_;
  Logger log_;
  RPCServerOptions opts_;
  std::function<void(std::vector<std::string>)> onClientGone_;

  mutable std::mutex mu_;
  std::shared_ptr<rpctransport::Listener> listener_;
  std::map<std::uint64_t, std::shared_ptr<ClientConn>> clients_;
  bool stopped_ = false;
  std::atomic<std::uint64_t> nextConnId_{0};
  async::WaitGroup tasks_;
  async::WaitGroup listening_;
  std::optional<Error> listenFailure_;
};

}  // namespace wendrift::daemon
