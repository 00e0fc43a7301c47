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
  StatsModule();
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
  using Records = std::map<Key, std::shared_ptr<Record>, std::less<>>;
  struct ThreadRecords;
  // Through the calling thread's own records, so counting takes no lock
  // the proxy's loops share; the table's lock only for an endpoint the
  // thread has not counted since the last removal.
  Record& find(const std::string& projectId, const std::string& serviceId, int idx);

  const std::uint64_t instance_;
  mutable std::mutex mu_;
  Records table_;
  // Moved on by every removal, which renumbers the table: each thread then
  // starts its records over.
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace wendrift::modules::stats
