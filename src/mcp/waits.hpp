#pragma once
// How long the agent tools wait for the daemon's slow work; tests shorten
// them.

#include <chrono>

namespace wendrift::mcp {

struct ToolWaits {
  // A new endpoint's public URL and its first connection.
  std::chrono::milliseconds mintTimeout{20000};
  std::chrono::milliseconds mintPollInterval{400};
  // A Snapshot publication's result.
  std::chrono::milliseconds snapshotTimeout{240000};
};

ToolWaits& toolWaits();

}  // namespace wendrift::mcp
