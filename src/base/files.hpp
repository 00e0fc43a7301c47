#pragma once
#include <optional>
#include <string>

namespace wendrift {

// The whole file, or nullopt when it does not exist. Other failures throw
// the platform's error ("open <path>: permission denied").
std::optional<std::string> readFileIfExists(const std::string& path);

}  // namespace wendrift
