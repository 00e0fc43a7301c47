#pragma once
// What the client commands share on their way to the daemon and back.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "client/client.hpp"

namespace wendrift::cli {

// The raw result; a failed call ends the process through fatal.
std::string callOrFatal(client::Client& c, const std::string& method,
                        const std::optional<std::string>& params = std::nullopt);
// Params from a value, compact.
std::string paramsOf(const boost::json::value& v);

// Text on standard error as it is, flushed.
void printErr(const std::string& text);

// Tab-separated cells, one vector per line, aligned like the key-value
// views (two spaces between columns) and written to standard output.
void printTable(const std::vector<std::vector<std::string>>& lines);

}  // namespace wendrift::cli
