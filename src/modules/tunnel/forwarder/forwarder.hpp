#pragma once
// The stream forwarder: every data stream an edge opens starts with a frame
// header naming its tunnel; the rest is raw TCP for the tunnel's target, or
// exactly one HTTP/1.1 exchange with it. One forwarder serves every edge
// connection of the daemon.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "configstore/loaded_project.hpp"
#include "forwarding/target_pool.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::configstore {
class Store;
}
namespace wendrift::inspector {
class InspectorModule;
}
namespace wendrift::modules::stats {
class StatsModule;
}

namespace wendrift::tunnel::forwarder {

using forwarding::PoolOptions;
using forwarding::TargetPool;

struct EndpointRef {
  std::string projectId;
  std::string serviceId;
  int index = 0;
  bool operator==(const EndpointRef&) const = default;
};

// One tunnel as the edge connection that carries it knows it.
struct TunnelTarget {
  std::string tunnelUrl;
  std::string localAddr;  // "host:port"
  EndpointRef ref;
  std::string protocol;  // "http" or "tcp"
  std::string targetUrl;
  // The key the tunnel runs under: the URL as the store holds it, which may
  // differ from the one the edge knows.
  std::string key;
};

// Keyed by tunnel URL.
using TunnelTargets = std::map<std::string, TunnelTarget>;

inline constexpr std::int64_t kDefaultBodyLimit = 10485760;

class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  struct TcpCounts {
    std::int64_t open = 0;
    std::int64_t total = 0;
    bool operator==(const TcpCounts&) const = default;
  };

  // inspector and stats may be null.
  Forwarder(std::shared_ptr<const configstore::Store> store, std::shared_ptr<inspector::InspectorModule> inspector,
            std::shared_ptr<modules::stats::StatsModule> stats, Logger log,
            PoolOptions pool = {});

  // Serves one data stream to its end and closes it; never throws.
  Task<void> forward(std::shared_ptr<Stream> stream, TunnelTargets targets, Logger log);

  // Raw TCP connections per tunnel URL: open now and opened in all.
  std::map<std::string, TcpCounts> tcpConnStats() const;

 private:
  struct TcpCounters {
    std::atomic<std::int64_t> open{0};
    std::atomic<std::int64_t> total{0};
  };
  class HttpExchange;

  // The endpoint behind a tunnel: by its ref while the endpoint there holds
  // the tunnel's URL or key; else by URL, then by key.
  std::optional<configstore::EndpointConfig> resolveEndpoint(const TunnelTarget& t) const;
  std::optional<configstore::EndpointConfig> endpointAtRef(const TunnelTarget& t) const;
  Task<void> forwardTcp(std::shared_ptr<Stream> stream, TunnelTarget target, Logger log);
  Task<void> forwardHttp(std::shared_ptr<Stream> stream, TunnelTarget target,
                         std::optional<configstore::EndpointConfig> endpoint, Logger log);
  std::shared_ptr<TcpCounters> tcpCounters(const std::string& url);

  std::shared_ptr<const configstore::Store> store_;
  std::shared_ptr<inspector::InspectorModule> insp_;
  std::shared_ptr<modules::stats::StatsModule> stats_;
  Logger log_;
  TargetPool pool_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<TcpCounters>> tcp_;
};

}  // namespace wendrift::tunnel::forwarder
