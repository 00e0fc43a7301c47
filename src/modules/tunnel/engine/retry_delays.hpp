#pragma once
// Per-key retry delays: one Backoff per tunnel key, plus one module-wide key
// for connectivity failures.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "modules/tunnel/backoff/backoff.hpp"

namespace wendrift::tunnel::engine {

// The zero byte keeps it apart from every URL.
inline const std::string kNetworkRetryKey = std::string(1, '\0') + "network-retry";

class RetryDelays {
 public:
  explicit RetryDelays(Backoff prototype = Backoff(std::chrono::seconds(1), std::chrono::seconds(60), 0.25))
      : prototype_(std::move(prototype)) {}

  Backoff::Duration next(const std::string& key);
  void reset(const std::string& key);
  void resetAll();

 private:
  std::mutex mu_;
  Backoff prototype_;
  std::map<std::string, Backoff> delays_;
};

}  // namespace wendrift::tunnel::engine
