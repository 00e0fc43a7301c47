#pragma once
// One listener of the local reverse proxy: HTTP, or HTTPS with the
// certificate chosen by the name the client asks for. A server lives from
// start() to shutdown(); the module makes a new one for the next start.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "modules/proxy/cert_cache.hpp"
#include "modules/proxy/route.hpp"

namespace wendrift::inspector {
class InspectorModule;
}
namespace wendrift::modules::certificates {
class CertificatesModule;
}
namespace wendrift::modules::stats {
class StatsModule;
}

namespace wendrift::modules::proxy {

template <class T = void>
using Task = boost::asio::awaitable<T>;

class UpstreamPool;
class LoopChoice;
// oneLoop: used on one loop's thread only.
std::shared_ptr<UpstreamPool> makeUpstreamPool(bool oneLoop);

// How long a client may take and how many may be connected at once.
struct ServeLimits {
  std::chrono::milliseconds headTimeout{60000};   // from the first byte to the end of the head
  std::chrono::milliseconds idleTimeout{75000};   // between requests on a kept-alive connection
  std::chrono::milliseconds drainTimeout{5000};   // for requests in flight once the listener stops
  std::size_t maxConnections = 0;                  // per listener; 0 picks one below the descriptor limit
};

// The cap that leaves room for both listeners' clients and their target
// connections within the process's descriptor limit.
std::size_t defaultConnectionCap();

struct ServeDeps {
  // The cell, not the module: a connection that outlives the module must
  // not keep it alive.
  std::shared_ptr<const RouteCell> routes;
  std::function<int()> httpsPort;  // read from the settings per request
  std::shared_ptr<certificates::CertificatesModule> certs;
  std::shared_ptr<CertCache> certCache;
  std::shared_ptr<inspector::InspectorModule> inspector;  // may be null
  std::shared_ptr<stats::StatsModule> stats;              // may be null
  // The loops that connections live on; pools[i] holds the target
  // connections of loops[i], and loopChoice picks a new connection's loop,
  // all shared by both listeners. Without loops every connection gets a
  // strand of the listener's executor, and all share pools[0].
  std::vector<boost::asio::any_io_executor> loops;
  std::vector<std::shared_ptr<UpstreamPool>> pools;
  std::shared_ptr<LoopChoice> loopChoice;
  Logger log;
  ServeLimits limits;
};

class ProxyServer {
 public:
  // scheme "http" or "https"; addr ":" + port.
  ProxyServer(boost::asio::any_io_executor ex, std::string scheme, std::string addr, ServeDeps deps);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Listens now and throws the listen error unchanged; then serves on tasks
  // of its own.
  void start();
  // Stops accepting and closes idle connections; requests in progress go
  // on until drained() ends them. Switched connections live on.
  void shutdown();
  // Lets requests in flight finish within the drain timeout, then closes
  // their connections. The task keeps what it needs alive by itself.
  Task<void> drained();
  // The port actually bound (useful when addr asked for port 0).
  int boundPort() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace wendrift::modules::proxy
