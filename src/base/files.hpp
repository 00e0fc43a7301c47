#pragma once
#include <optional>
#include <string>
#include <vector>

namespace wendrift {

// The whole file, or nullopt when it does not exist. Other failures throw
// the platform's error ("open <path>: permission denied").
std::optional<std::string> readFileIfExists(const std::string& path);

// The names in a folder without "." and "..", in byte order. Throws the
// platform's error ("open <dir>: permission denied").
std::vector<std::string> sortedDirNames(const std::string& dir);

}  // namespace wendrift
