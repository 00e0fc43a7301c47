/*
 * Counts requests, status classes and bytes per endpoint, keyed by project, service and index.
 * Counting goes through find(), which keeps a thread-local map of shared pointers to the table's
 * records, so the mutex is taken only on a thread's first use of an endpoint. Reads go to the
 * table under the mutex. Removing an endpoint renumbers the table and raises the generation, which
 * makes each thread drop its map at its next count.
 */
#include "modules/stats/stats.hpp"

#include <cmath>

#include <boost/json.hpp>


namespace wendrift::modules::stats {

namespace bj = boost::json;

Task<void> StatsModule::init(const Context&, const Deps& deps) {
  if (deps.bus) deps.bus->subscribe(bus::topics::kEndpointRemoved, [this](const bus::Event& e) { onEndpointRemoved(e); });
  co_return;
}

namespace {
// Ids start at 1, so the 0 in a new ThreadRecords matches no module. A counter, unlike an address,
// doesn't repeat when one module is destroyed and another takes its place.
std::atomic<std::uint64_t> instances{0};
}  // namespace

struct StatsModule::ThreadRecords {
  std::uint64_t instance = 0;
  std::uint64_t generation = 0;
  Records records;
  // The endpoint counted last: a loop counts one endpoint's exchanges in
  // runs, and comparing its key costs less than a search of the records.
  const Records::value_type* last = nullptr;
};

StatsModule::StatsModule() : instance_(instances.fetch_add(1, std::memory_order_relaxed) + 1) {}

StatsModule::Record& StatsModule::find(const std::string& projectId, const std::string& serviceId, int idx) {
  // One per thread for all StatsModule objects, which is why the instance is compared as well as
  // the generation.
  thread_local ThreadRecords mine;
  // Read before the table is searched: if a removal comes in between, the record is cached under
  // the old generation and dropped at the next call.
  std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (mine.instance != instance_ || mine.generation != generation) {
    mine.records.clear();
    mine.last = nullptr;
    mine.instance = instance_;
    mine.generation = generation;
  }
  auto wanted = std::make_tuple(std::string_view(projectId), std::string_view(serviceId), idx);
  if (mine.last && mine.last->first == wanted) return *mine.last->second;
  auto it = mine.records.find(wanted);
  if (it == mine.records.end()) {
    std::shared_ptr<Record> r;
    {
      std::lock_guard lock(mu_);
      auto [shared, inserted] = table_.try_emplace(Key{projectId, serviceId, idx});
      // Filled in before the lock is released, so no other thread finds a null record.
      if (inserted) shared->second = std::make_shared<Record>();
      r = shared->second;
    }
    it = mine.records.emplace(Key{projectId, serviceId, idx}, std::move(r)).first;
  }
  // Map nodes stay where they are on insertion, so this pointer holds until the records are
  // cleared, where it is reset too.
  mine.last = &*it;
  return *it->second;
}

namespace {
template <class Record>
void addBytes(Record& r, std::int64_t bytesIn, std::int64_t bytesOut) {
  // A negative count would turn into a huge number in the cast, so only positive ones are added.
  if (bytesIn > 0) r.bytesIn.fetch_add(static_cast<std::uint64_t>(bytesIn), std::memory_order_relaxed);
  if (bytesOut > 0) r.bytesOut.fetch_add(static_cast<std::uint64_t>(bytesOut), std::memory_order_relaxed);
}
}  // namespace

void StatsModule::record(const std::string& projectId, const std::string& serviceId, int idx, int status,
                         std::int64_t bytesIn, std::int64_t bytesOut) {
  if (projectId.empty() || serviceId.empty()) return;
  Record& r = find(projectId, serviceId, idx);
  r.requests.fetch_add(1, std::memory_order_relaxed);
  // The last branch takes whatever lies outside 100 to 499, so 0, 99 and 600 count as 5xx.
  auto& cls = status >= 100 && status < 200   ? r.status1xx
              : status >= 200 && status < 300 ? r.status2xx
              : status >= 300 && status < 400 ? r.status3xx
              : status >= 400 && status < 500 ? r.status4xx
                                              : r.status5xx;
  cls.fetch_add(1, std::memory_order_relaxed);
  addBytes(r, bytesIn, bytesOut);
}

void StatsModule::recordBytes(const std::string& projectId, const std::string& serviceId, int idx,
                              std::int64_t bytesIn, std::int64_t bytesOut) {
  if (projectId.empty() || serviceId.empty() || (bytesIn <= 0 && bytesOut <= 0)) return;
  Record& r = find(projectId, serviceId, idx);
  addBytes(r, bytesIn, bytesOut);
}

Counters StatsModule::counters(const std::string& projectId, const std::string& serviceId, int idx) const {
  std::shared_ptr<Record> r;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(std::make_tuple(std::string_view(projectId), std::string_view(serviceId), idx));
    if (it == table_.end()) return {};
    r = it->second;
  }
  // Each counter is loaded by itself, without stopping the counting threads, so a request under
  // way may show in requests but not yet in its status class.
  return {r->requests.load(), r->status1xx.load(), r->status2xx.load(), r->status3xx.load(),
          r->status4xx.load(), r->status5xx.load(), r->bytesIn.load(),  r->bytesOut.load()};
}

void StatsModule::onEndpointRemoved(const bus::Event& ev) {
  if (!ev.data || !ev.data->is_object()) return;
  auto& o = ev.data->get_object();
  auto* p = o.if_contains("project_id");
  auto* s = o.if_contains("service_id");
  auto* i = o.if_contains("idx");
  if (!p || !p->is_string() || !s || !s->is_string() || !i) return;
  long long idx;
  // JSON numbers may arrive as any of these three kinds; a double is cut toward zero, so 1.0
  // removes index 1. Other kinds leave the table as it is.
  if (i->is_int64())
    idx = i->get_int64();
  else if (i->is_uint64())
    idx = static_cast<long long>(i->get_uint64());
  else if (i->is_double())
    idx = static_cast<long long>(std::trunc(i->get_double()));
  else
    return;
  std::string project(p->get_string()), service(s->get_string());
  if (project.empty() || service.empty()) return;

  std::lock_guard lock(mu_);
  table_.erase(Key{project, service, static_cast<int>(idx)});
  std::vector<std::pair<int, std::shared_ptr<Record>>> later;
  for (auto it = table_.begin(); it != table_.end();) {
    auto& [kp, ks, ki] = it->first;
    if (kp == project && ks == service && ki > idx) {
      // The index is part of the map's key, so a record has to be taken out and put back to move.
      // With 0, 1 and 2 present, removing 1 puts the record of 2 under 1, its counts intact.
      later.emplace_back(ki, it->second);
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [ki, rec] : later) table_[Key{project, service, ki - 1}] = rec;
  // Raised while the mutex is still held, after the table is complete: a thread that sees the new
  // generation finds the renumbered keys.
  generation_.fetch_add(1, std::memory_order_release);
}

Task<RpcResult> StatsModule::handleRPC(const Context&, const std::string& method, const std::string& params) {
  if (method != "stats.endpoint") throwUnknownMethod(method);
  auto ep = decodeEndpointParams(params);
  auto c = counters(ep.projectId, ep.serviceId, ep.index);
  bj::object out;
  out["requests"] = c.requests;
  out["status_1xx"] = c.status1xx;
  out["status_2xx"] = c.status2xx;
  out["status_3xx"] = c.status3xx;
  out["status_4xx"] = c.status4xx;
  out["status_5xx"] = c.status5xx;
  out["bytes_in"] = c.bytesIn;
  out["bytes_out"] = c.bytesOut;
  co_return bj::value(std::move(out));
}

}  // namespace wendrift::modules::stats
