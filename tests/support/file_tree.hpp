#pragma once
// Small file-system fixtures for tests that build folders of files.

#include <ctime>
#include <string>

namespace wendrift::testing {

// Writes content to path, making the missing parent folders.
void writeFile(const std::string& path, const std::string& content);
// Sets the file's access and modification times (seconds since the epoch);
// never follows a link.
void setMtime(const std::string& path, std::time_t seconds);

struct CommandRun {
  int status = -1;  // the exit status, or -1 when it did not exit
  std::string output;
};
// Runs a shell command line and collects its standard output.
CommandRun runCommand(const std::string& command);

}  // namespace wendrift::testing
