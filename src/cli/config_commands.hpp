#pragma once
// config show (from the daemon, or from the settings file when none runs)
// and config path.

#include <string>

#include <boost/json/value.hpp>

#include "output/writer.hpp"

namespace wendrift::cli {

void configShowCmd(bool devMode, const output::Writer& out);
void configPathCmd(bool devMode);

// What stands in for an account key read from the file: "(none)", "****",
// or for a key longer than 21 characters its first 8 and "****".
std::string maskedAccountKey(const std::string& key);
// The settings file's text with the account key's value masked.
std::string maskSettingsText(const std::string& text);
// The settings file as JSON (mapping keys sorted), the account key masked.
// Throws for text that is no YAML.
boost::json::value settingsAsJSON(const std::string& text);

}  // namespace wendrift::cli
