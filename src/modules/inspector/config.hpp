#pragma once
#include <cstdint>

namespace wendrift::inspector {

// The inspector's limits, fixed when the module starts.
struct Config {
  // Most request records kept, and separately most response records.
  int maxEntries = 250;
  // Most bytes a capturer keeps of one body; larger bodies are not stored.
  std::int64_t maxBodySize = 10485760;
  // Bodies longer than this go to a file, shorter ones stay in memory.
  std::int64_t bodyMemoryThreshold = 131072;
  std::int64_t bodyMemoryCap = 52428800;
  std::int64_t bodyDiskCap = 524288000;
};

inline constexpr Config kDefaultConfig{};

}  // namespace wendrift::inspector
