#pragma once
// Per-endpoint traffic counters, in memory only. The proxy and the tunnel
// forwarder count every exchange; clients read them with stats.endpoint.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "bus/bus.hpp"
#include "modules/module.hpp"

namespace wendrift::modules::stats {

struct Counters {
  std::uint64_t requests = 0, status1xx = 0, status2xx = 0, status3xx = 0, status4xx = 0, status5xx = 0,
                bytesIn = 0, bytesOut = 0;
};

class StatsModule : public Module {
 public:
  Task<RpcResult> handleRPC(const Context& ctx, const std::string& method, const std::string& params) override;
  Task<void> init(const Context& ctx, const Deps& deps) override;
  std::string name() const override { return "stats"; }
  Task<void> start(const Context&) override { co_return; }
  Task<void> stop(const Context&) override { co_return; }

  // Counts one exchange.
  void record(const std::string& projectId, const std::string& serviceId, int idx, int status, std::int64_t bytesIn,
              std::int64_t bytesOut);
  // Adds bytes without counting an exchange (an upgraded connection's).
  void recordBytes(const std::string& projectId, const std::string& serviceId, int idx, std::int64_t bytesIn,
                   std::int64_t bytesOut);
  Counters counters(const std::string& projectId, const std::string& serviceId, int idx) const;
  // The endpoint.removed handler: drops idx and moves later indexes down.
  void onEndpointRemoved(const bus::Event& ev);

 private:
  struct Record {
    std::atomic<std::uint64_t> requests{0}, status1xx{0}, status2xx{0}, status3xx{0}, status4xx{0}, status5xx{0},
        bytesIn{0}, bytesOut{0};
  };
  using Key = std::tuple<std::string, std::string, int>;
  std::shared_ptr<Record> find(const std::string& projectId, const std::string& serviceId, int idx);

  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Record>> table_;
};

}  // namespace wendrift::modules::stats
