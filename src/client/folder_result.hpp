#pragma once
// Waiting for the outcome of one Snapshot publication: the daemon answers a
// publish call at once and later sends "snapshot.folder.result" to every
// client; only the result carrying the caller's setup id counts.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "client/client.hpp"

namespace wendrift::client {

inline constexpr const char* kFolderResult = "snapshot.folder.result";

// The notification's params as clients read them; absent members are empty
// or 0. Written back with all six members in this order.
struct FolderResult {
  std::string setupID;
  bool ok = false;
  std::string error;
  std::string url;  // public host name, no scheme
  std::int64_t fileCount = 0;
  std::int64_t sizeBytes = 0;
};

// nullopt for params that do not read as a result.
std::optional<FolderResult> parseFolderResult(const std::string& params);
std::string writeFolderResult(const FolderResult& r);

// Registers a handler (Client::onNotification or an equivalent) and answers
// the function that removes it.
using Subscribe = std::function<std::function<void()>(const std::string& method, NotificationHandler handler)>;

// Subscribes on construction, so a result that arrives before the publish
// call's answer is kept; unsubscribes on destruction. The handler never
// blocks: a second matching result is dropped.
class FolderResultWait {
 public:
  FolderResultWait(const Subscribe& subscribe, std::string setupID);
  ~FolderResultWait();
  FolderResultWait(const FolderResultWait&) = delete;
  FolderResultWait& operator=(const FolderResultWait&) = delete;

  const std::string& setupID() const { return state_->setupID; }
  // The result, or nullopt when none came within the time.
  std::optional<FolderResult> waitFor(std::chrono::milliseconds timeout);

 private:
  struct State {
    std::string setupID;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<FolderResult> result;
  };
  std::shared_ptr<State> state_;
  std::function<void()> unsubscribe_;
};

}  // namespace wendrift::client
