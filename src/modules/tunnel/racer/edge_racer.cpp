/*
 * Picks an edge from the cache if it can; otherwise it lists the edges and dials a lone one by
 * QUIC, then SSH, or races several at once. In a race, each dial and the delayed SSH launcher run
 * as separate coroutines that share one Race and report through its channel. runRace counts those
 * reports, keeps the first transport and closes later ones. Success on either path refreshes the
 * cache, which mu_ guards and which is never locked across a co_await.
 */
#include "modules/tunnel/racer/edge_racer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/spawn.hpp"
#include "modules/tunnel/backend/errors.hpp"

namespace wendrift::tunnel::racer {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// One report of one dial, or (launched >= 0) the SSH launcher's own.
struct EdgeRacer::Attempt {
  EdgeServer edge;
  std::shared_ptr<Transport> transport;
  std::string protocol;
  std::chrono::nanoseconds latency{0};
  std::string error;
  // Stays -1 in a dial's report. In the launcher's report it is the number of SSH dials spawned,
  // which may be 0.
  int launched = -1;
};

// Shared by runRace, the launcher and each dial, so it lives until the last of them is done. Three
// edges give a channel capacity of 7: three QUIC reports, three SSH reports and the launcher's.
// The capacity is read from the member edges, which therefore has to be declared before reports.
struct EdgeRacer::Race {
  Race(const EdgeRacer* r, asio::any_io_executor ex, Context c, CancelFunc cf, std::string key,
       std::vector<EdgeServer> e)
      : racer(r), ctx(std::move(c)), cancel(std::move(cf)), accountKey(std::move(key)), edges(std::move(e)),
        // Room for every report, so no attempt ever waits to report.
        reports(ex, 2 * edges.size() + 1) {}
  // Not owned: the racer must outlive the coroutines that hold this Race.
  const EdgeRacer* racer;
  Context ctx;
  CancelFunc cancel;
  std::string accountKey;
  std::vector<EdgeServer> edges;
  asio::experimental::concurrent_channel<void(error_code, Attempt)> reports;
};

EdgeRacer::EdgeRacer(ListEdges list, DialFunc dialQuic, DialFunc dialSsh, bool devMode, Logger log,
                     RacerOptions opts)
    : list_(std::move(list)),
      dialQuic_(std::move(dialQuic)),
      dialSsh_(std::move(dialSsh)),
      devMode_(devMode),
      log_(std::move(log)),
      opts_(std::move(opts)) {}

void EdgeRacer::invalidate() {
  std::lock_guard lk(mu_);
  cache_.reset();
}

void EdgeRacer::invalidateEdge(const std::string& host) {
  std::lock_guard lk(mu_);
  if (cache_ && cache_->edge.host == host) cache_.reset();
}

void EdgeRacer::updateCache(const EdgeServer& edge, const std::string& protocol) {
  std::lock_guard lk(mu_);
  cache_ = CacheEntry{edge, protocol, opts_.now()};
}

Task<RaceResult> EdgeRacer::race(Context ctx, std::string accountKey) {
  std::optional<RaceResult> cached;
  {
    std::lock_guard lk(mu_);
    // An entry whose age equals cacheTtl has already expired.
    if (cache_ && opts_.now() - cache_->cachedAt < opts_.cacheTtl)
      cached = RaceResult{cache_->edge, nullptr, cache_->protocol, {}};
  }
  if (cached) {
    log_.debug("edge race cache hit", {{"edge", cached->edge.host}, {"protocol", cached->protocol}});
    co_return *cached;
  }
  auto listed = co_await async::attempt(list_(ctx, accountKey));
  if (!listed) throw Error::wrap("Listing edge servers", listed.exception());
  std::vector<EdgeServer> edges = listed.take();
  if (edges.empty()) throw Error("No edge servers available");
  if (edges.size() == 1) {
    auto r = co_await dialSingle(ctx, edges[0], accountKey);
    co_return r;
  }
  auto r = co_await runRace(ctx, accountKey, std::move(edges));
  co_return r;
}

// Dials under a child of ctx that ends after limit at the latest, or sooner if ctx ends. Failure
// comes out as an exception, which both callers catch with async::attempt.
Task<std::shared_ptr<Transport>> EdgeRacer::dialWithin(const DialFunc& dial, Context ctx, Clock::duration limit,
                                                       const EdgeServer& edge, const std::string& accountKey) const {
  auto [limited, cancel] = Context::withTimeout(ctx, limit);
  auto op = dial(limited, edge.address(), accountKey, devMode_);
  auto t = co_await async::withContext(limited, std::move(op));
  cancel();
  co_return t;
}

Task<RaceResult> EdgeRacer::dialSingle(Context ctx, EdgeServer edge, std::string accountKey) {
  auto start = Clock::now();
  auto quic = co_await async::attempt(dialWithin(dialQuic_, ctx, opts_.quicTimeout, edge, accountKey));
  std::exception_ptr failure = quic.exception();
  std::shared_ptr<Transport> t = quic ? quic.take() : nullptr;
  if (t) {
    std::chrono::nanoseconds latency = Clock::now() - start;
    log_.debug("edge selected (single server)", {{"edge", edge.host}, {"protocol", "quic"}, {"latency", latency}});
    updateCache(edge, "quic");
    co_return RaceResult{edge, t, "quic", latency};
  }
  log_.debug("QUIC failed for single server, trying SSH", {{"edge", edge.host}, {"error", asError(failure).message()}});
  if (dialSsh_) {
    // The clock restarts, so the latency is that of the SSH dial alone: QUIC failing after 10 ms
    // and SSH coming up after 400 ms gives about 400 ms, not 410.
    start = Clock::now();
    auto ssh = co_await async::attempt(dialWithin(dialSsh_, ctx, opts_.sshTimeout, edge, accountKey));
    if (ssh)
      t = ssh.take();
    else
      failure = ssh.exception();
  }
  if (t) {
    std::chrono::nanoseconds latency = Clock::now() - start;
    log_.debug("edge selected (single server, SSH fallback)",
               {{"edge", edge.host}, {"protocol", "ssh"}, {"latency", latency}});
    updateCache(edge, "ssh");
    co_return RaceResult{edge, t, "ssh", latency};
  }
  // The SSH error if SSH was tried, otherwise the QUIC one.
  auto cause = asError(failure);
  throw Error::wrapping(kErrBackendUnreachable,
                        fmt::format("{}: all transports failed for {}: {}", kErrBackendUnreachable.text, edge.host,
                                    cause.message()),
                        cause);
}

// Takes its arguments by value because it runs on after the loop that spawned it has moved to the
// next edge. A failed dial becomes a report with an error text instead of an exception: runRace
// waits for a fixed number of reports, and a missing one would leave it waiting.
Task<void> EdgeRacer::attempt(std::shared_ptr<Race> race, EdgeServer edge, std::string protocol) {
  const EdgeRacer& self = *race->racer;
  bool quic = protocol == "quic";
  Attempt a{edge, nullptr, protocol, {}, "", -1};
  auto start = Clock::now();
  const DialFunc& dial = quic ? self.dialQuic_ : self.dialSsh_;
  Clock::duration limit = quic ? self.opts_.quicTimeout : self.opts_.sshTimeout;
  auto dialled = co_await async::attempt(self.dialWithin(dial, race->ctx, limit, edge, race->accountKey));
  if (dialled)
    a.transport = dialled.take();
  else
    a.error = dialled.error().message();
  a.latency = Clock::now() - start;
  race->reports.try_send(error_code{}, std::move(a));
}

// Sleeps for sshDelay, then starts one SSH dial per edge. If the race is cancelled during the
// sleep, or there is no SSH dialler, it starts none.
Task<void> EdgeRacer::launchSsh(std::shared_ptr<Race> race) {
  auto slept = co_await async::attempt(async::sleep(race->ctx, race->racer->opts_.sshDelay));
  bool ended = !slept;
  int launched = 0;
  if (!ended && race->racer->dialSsh_) {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& edge : race->edges) {
      async::spawn(ex, "ssh attempt", attempt(race, edge, "ssh"), race->racer->log_);
      ++launched;
    }
  }
  // Sent even when no dial was started, since runRace counts this report from the outset.
  Attempt marker;
  marker.launched = launched;
  race->reports.try_send(error_code{}, std::move(marker));
}

Task<RaceResult> EdgeRacer::runRace(Context ctx, std::string accountKey, std::vector<EdgeServer> edges) {
  auto ex = co_await asio::this_coro::executor;
  auto start = Clock::now();
  auto [raceCtx, cancel] = Context::withTimeout(ctx, opts_.raceTimeout);
  auto race = std::make_shared<Race>(this, ex, raceCtx, cancel, accountKey, edges);
  for (const auto& edge : edges) async::spawn(ex, "quic attempt", attempt(race, edge, "quic"), log_);
  async::spawn(ex, "ssh launcher", launchSsh(race), log_);

  // Every QUIC attempt and the launcher report; the launcher tells how many
  // SSH attempts will report after it.
  std::size_t expected = edges.size() + 1;
  // The loop goes on after a winner is found, because a dial that was finishing when the cancel
  // came may still deliver an open transport that has to be closed.
  std::optional<Attempt> winner;
  std::vector<std::shared_ptr<Transport>> losers;
  for (std::size_t got = 0; got < expected; ++got) {
    auto [ec, a] = co_await race->reports.async_receive(asio::as_tuple(asio::use_awaitable));
    if (a.launched >= 0) {
      // With three edges the count starts at 4. A launcher report of 3 raises it to 7; one of 0,
      // after an early winner, leaves it at 4.
      expected += static_cast<std::size_t>(a.launched);
      continue;
    }
    if (!a.transport) {
      log_.info("edge race attempt failed", {{"edge", a.edge.host}, {"protocol", a.protocol}, {"error", a.error}});
    } else if (!winner) {
      log_.info("edge race winner", {{"edge", a.edge.host}, {"protocol", a.protocol}, {"latency", a.latency}});
      winner = std::move(a);
      // Ends the launcher's sleep and the remaining dials early; their reports still come, mostly
      // as failures.
      race->cancel();
    } else {
      log_.info("edge race loser", {{"edge", a.edge.host}, {"protocol", a.protocol}, {"latency", a.latency}});
      losers.push_back(std::move(a.transport));
    }
  }
  // The posted handler owns the losers, so the result need not wait for them to close.
  if (!losers.empty())
    asio::post(ex, [losers = std::move(losers)] {
      for (const auto& t : losers) t->close();
    });
  race->cancel();
  if (!winner) throw Error(kErrBackendUnreachable, std::string(kErrBackendUnreachable.text) + ": all edge servers unreachable");
  // Covers the whole race, including the SSH delay and the wait for the last report, whereas the
  // winner's latency starts with its own dial.
  std::chrono::nanoseconds total = Clock::now() - start;
  log_.debug("edge race completed", {{"edge", winner->edge.host},
                                     {"protocol", winner->protocol},
                                     {"latency", winner->latency},
                                     {"total_time", total}});
  updateCache(winner->edge, winner->protocol);
  co_return RaceResult{winner->edge, winner->transport, winner->protocol, winner->latency};
}

}  // namespace wendrift::tunnel::racer
