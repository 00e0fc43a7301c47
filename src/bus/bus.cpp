/*
 * Keeps handlers per topic under a shared mutex and calls them on the publishing thread. Both ways
 * of publishing go through deliver, which copies the topic's entries under a shared lock and runs
 * them with the lock released, so a handler may itself publish, subscribe or unsubscribe. A change
 * made during a delivery therefore shows only in later ones.
 */
#include "bus/bus.hpp"

#include <chrono>
#include <mutex>
#include <utility>

namespace wendrift::bus {

Unsubscribe EventBus::subscribe(const std::string& topic, Handler handler) {
  std::uint64_t id;
  {
    std::unique_lock lock(mu_);
    id = nextId_++;
    handlers_[topic].push_back({id, std::make_shared<Handler>(std::move(handler))});
  }
  // Captures this, so the bus must outlive the returned function. The entry is found by id, since
  // earlier removals shift positions; ids only grow, so a second call finds nothing.
  return [this, topic, id] {
    std::unique_lock lock(mu_);
    auto it = handlers_.find(topic);
    if (it == handlers_.end()) return;
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
      if (e->id == id) {
        list.erase(e);
        break;
      }
    }
    // Drops the empty list, because hasSubscribers tests for the key alone.
    if (list.empty()) handlers_.erase(it);
  };
}

void EventBus::publish(const std::string& topic, std::optional<boost::json::value> data) {
  deliver(topic, std::move(data), nullptr);
}

bool EventBus::hasSubscribers(std::string_view topic) const {
  std::shared_lock lock(mu_);
  return handlers_.contains(topic);
}

void EventBus::publishInstrumented(const std::string& topic, std::optional<boost::json::value> data,
                                   const Logger& log) {
  deliver(topic, std::move(data), &log);
}

void EventBus::deliver(const std::string& topic, std::optional<boost::json::value> data, const Logger* log) {
  using namespace std::chrono;
  std::vector<Entry> entries;
  {
    std::shared_lock lock(mu_);
    auto it = handlers_.find(topic);
    // The copies share each handler through its shared_ptr, which keeps it alive if it is
    // unsubscribed before its turn.
    if (it != handlers_.end()) entries = it->second;
  }
  auto start = steady_clock::now();
  auto n = static_cast<std::int64_t>(entries.size());
  if (log) log->info("event publish started", {{"topic", topic}, {"subscribers", n}});
  Event ev{topic, std::move(data)};
  for (size_t i = 0; i < entries.size(); ++i) {
    auto t0 = steady_clock::now();
    (*entries[i].fn)(ev);
    if (log)
      log->info("event subscriber completed",
                {{"topic", topic},
                 {"subscriber_id", entries[i].id},
                 {"subscriber_index", static_cast<std::int64_t>(i)},
                 {"duration_ms", static_cast<std::int64_t>(duration_cast<milliseconds>(steady_clock::now() - t0).count())}});
  }
  if (log)
    log->info("event publish completed",
              {{"topic", topic},
               {"subscribers", n},
               {"duration_ms", static_cast<std::int64_t>(duration_cast<milliseconds>(steady_clock::now() - start).count())}});
}

}  // namespace wendrift::bus
