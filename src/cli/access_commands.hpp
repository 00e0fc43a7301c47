#pragma once
// access password|clear|show|ls: the protection of public URLs.

#include <string>
#include <vector>

#include "configstore/records.hpp"
#include "output/writer.hpp"

namespace wendrift::cli {

void accessCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out);

// The protection of one endpoint: "public", "password", "link" or the name
// of a team policy.
std::string protectionMode(const std::optional<configstore::PolicyRef>& policy);

}  // namespace wendrift::cli
