#pragma once
// In-process topic bus: synchronous delivery on the publisher's task, in
// subscription order. Handlers never suspend; slow work is spawned.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/log.hpp"

namespace wendrift::bus {

struct Event {
  std::string topic;
  std::optional<boost::json::value> data;  // none for topics without data
};

using Handler = std::function<void(const Event&)>;
using Unsubscribe = std::function<void()>;

class EventBus {
 public:
  // The returned function removes the subscription; later calls do nothing.
  Unsubscribe subscribe(const std::string& topic, Handler handler);
  void publish(const std::string& topic, std::optional<boost::json::value> data = std::nullopt);
  // For publishers whose data costs to build: false while nobody would get it.
  bool hasSubscribers(std::string_view topic) const;
  // Logs each step at info level (for the power module's topics).
  void publishInstrumented(const std::string& topic, std::optional<boost::json::value> data, const Logger& log);

 private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<Handler> fn;
  };
  void deliver(const std::string& topic, std::optional<boost::json::value> data, const Logger* log);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<Entry>, std::less<>> handlers_;
  std::uint64_t nextId_ = 0;
};

// Topic names, defined once.
namespace topics {
inline constexpr const char* kConfigChanged = "config.changed";
inline constexpr const char* kEndpointRemoved = "endpoint.removed";
inline constexpr const char* kEndpointStateChanged = "endpoint.state.changed";
inline constexpr const char* kSnapshotFolderProgress = "snapshot.folder.progress";
inline constexpr const char* kSnapshotFolderResult = "snapshot.folder.result";
inline constexpr const char* kSystemSuspend = "system.suspend";
inline constexpr const char* kSystemResume = "system.resume";
inline constexpr const char* kRequestNew = "request.new";
inline constexpr const char* kResponseNew = "response.new";
}  // namespace topics

}  // namespace wendrift::bus
