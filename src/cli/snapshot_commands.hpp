#pragma once
// snapshot publish|add|update|ls|rm|comments: static Snapshots of a folder
// on public URLs, published by the daemon, and their review comments switch.

#include <chrono>
#include <string>
#include <vector>

#include "output/writer.hpp"

namespace wendrift::cli {

inline constexpr std::chrono::seconds kPublishWait{360};

void snapshotCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out);

}  // namespace wendrift::cli
