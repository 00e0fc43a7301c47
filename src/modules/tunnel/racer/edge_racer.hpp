#pragma once
// Chooses an edge server when the backend has named none: lists the edges
// and dials them all at once, QUIC first and SSH a moment later; the first
// transport up wins and is remembered for a while, so the next choice needs
// no listing and no dialling.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "modules/tunnel/backend/records.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::racer {

struct RaceResult {
  EdgeServer edge;
  std::shared_ptr<Transport> transport;  // null when the result comes from the cache
  std::string protocol;                  // "quic" or "ssh"
  std::chrono::nanoseconds latency{0};   // zero from the cache
};

struct RacerOptions {
  std::chrono::steady_clock::duration cacheTtl = std::chrono::minutes(5);
  std::chrono::steady_clock::duration quicTimeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration sshTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration sshDelay = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration raceTimeout = std::chrono::seconds(15);
  // The clock the cache ages by.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class EdgeRacer {
 public:
  // (context, account key) -> the backend's edge servers.
  using ListEdges = std::function<Task<std::vector<EdgeServer>>(const Context&, const std::string&)>;

  // dialSsh may be empty: then only QUIC is tried.
  EdgeRacer(ListEdges list, DialFunc dialQuic, DialFunc dialSsh, bool devMode, Logger log, RacerOptions opts = {});

  Task<RaceResult> race(Context ctx, std::string accountKey);
  void invalidate();
  void invalidateEdge(const std::string& host);

 private:
  struct Attempt;
  struct Race;
  Task<RaceResult> dialSingle(Context ctx, EdgeServer edge, std::string accountKey);
  Task<RaceResult> runRace(Context ctx, std::string accountKey, std::vector<EdgeServer> edges);
  static Task<void> attempt(std::shared_ptr<Race> race, EdgeServer edge, std::string protocol);
  static Task<void> launchSsh(std::shared_ptr<Race> race);
  Task<std::shared_ptr<Transport>> dialWithin(const DialFunc& dial, Context ctx,
                                              std::chrono::steady_clock::duration limit, const EdgeServer& edge,
                                              const std::string& accountKey) const;
  void updateCache(const EdgeServer& edge, const std::string& protocol);

  ListEdges list_;
  DialFunc dialQuic_;
  DialFunc dialSsh_;
  const bool devMode_;
  Logger log_;
  const RacerOptions opts_;

  struct CacheEntry {
    EdgeServer edge;
    std::string protocol;
    std::chrono::steady_clock::time_point cachedAt;
  };
  std::mutex mu_;
  std::optional<CacheEntry> cache_;
};

}  // namespace wendrift::tunnel::racer
