#pragma once
// What every command of the executable shares: the global options and the
// fatal-error exit.

#include <exception>
#include <string>
#include <vector>

#include "output/writer.hpp"

namespace wendrift::app {

struct GlobalOptions {
  bool detach = false;
  bool help = false;
  bool verbose = false;
  bool json = false;
  bool ephemeral = false;
  bool acceptTerms = false;
  std::vector<std::string> words;  // everything that is not a global flag, in order
};

// Removes the global flags wherever they stand ("--output" with its value).
GlobalOptions parseGlobalOptions(const std::vector<std::string>& args);

// Prints "error: %s" (without a leading "RPC error -32603: ") and exits 1.
[[noreturn]] void fatal(const std::exception& e);
[[noreturn]] void fatal(const std::string& message);

}  // namespace wendrift::app
