#pragma once
// `wendrift http|https|tcp <port>`: one local port on a public URL and a
// .local name for as long as the command runs.

#include <string>
#include <vector>

#include "output/writer.hpp"

namespace wendrift::cli::quick {

// Returns only after Ctrl+C; every failure ends the process with status 1.
void quickCmd(const std::string& protocol, const std::vector<std::string>& args, bool devMode,
              const output::Writer& out);

}  // namespace wendrift::cli::quick
