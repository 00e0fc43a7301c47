#pragma once
// The client version another wendrift executable reports.

#include <chrono>
#include <optional>
#include <string>

namespace wendrift::cli::install {

// Runs `<path> version --json` and reads "client" from what it prints;
// nothing when it cannot start, fails, takes longer than the limit or
// prints something else.
std::optional<std::string> readVersion(const std::string& path,
                                       std::chrono::milliseconds limit = std::chrono::seconds(2));

// True when `<path> version --json` exits with status 0 within the limit.
bool runsVersion(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace wendrift::cli::install
