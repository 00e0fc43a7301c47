#pragma once
// The YAML forms of the settings file and of a project file. Decoding fails
// the whole text on a value of the wrong type; keys a record does not name
// are ignored.

#include <string>
#include <string_view>

#include "configstore/records.hpp"

namespace wendrift::configstore {

// Throw Error with the reader's message.
DaemonConfig decodeDaemonConfigYAML(std::string_view text);
Project decodeProjectYAML(std::string_view text);

// One document with two-space indentation.
std::string encodeDaemonConfigYAML(const DaemonConfig& cfg);
std::string encodeProjectYAML(const Project& project);

// True when a plain scalar of this text would read back as something other
// than this string (a bool, a number, null, empty).
bool yamlNeedsQuotes(std::string_view s);

}  // namespace wendrift::configstore
