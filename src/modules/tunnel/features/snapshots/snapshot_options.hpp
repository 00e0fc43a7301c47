#pragma once
// The limits of Snapshot publications; tests shorten them.

#include <chrono>
#include <functional>
#include <string>

#include "modules/tunnel/snapshot/archive/folder_walk.hpp"

namespace wendrift::tunnel::features {

struct SnapshotOptions {
  std::chrono::nanoseconds buildLimit = std::chrono::minutes(10);
  std::function<std::string()> buildSearchPath;  // empty: the login shell's
  snapshot::SnapshotLimits limits;
  // How long a folder publication waits for its URL, and how often it looks.
  std::chrono::steady_clock::duration connectLimit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration connectPoll = std::chrono::milliseconds(200);
};

}  // namespace wendrift::tunnel::features
