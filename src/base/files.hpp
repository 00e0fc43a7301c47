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

// The running executable's path as the kernel reports it. Throws the
// platform's error.
std::string executablePath();

// Replaces a file's text through a temporary file in the same folder and a
// rename, keeping its permission bits; a symbolic link stays and its target
// gets the text. Throws the platform's error.
void rewriteFile(const std::string& path, const std::string& text);

}  // namespace wendrift
