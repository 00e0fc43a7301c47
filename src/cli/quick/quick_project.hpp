#pragma once
// What a quick tunnel command asks for, checked before anything is written,
// and the throw-away project file the daemon serves for it.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

namespace wendrift::cli::quick {

struct HeaderRule {
  std::string name;
  std::string value;
  std::string mode = "set";
  bool operator==(const HeaderRule&) const = default;
};

struct QuickRequest {
  std::string protocol;  // http, https or tcp
  std::string port;      // the parsed number in decimal, never as typed
  std::string host = "localhost";
  std::vector<HeaderRule> headers;
  std::string domain;
  bool operator==(const QuickRequest&) const = default;
};

std::string usageLine(const std::string& protocol);
// The port as a decimal number of 1-65535, or nothing.
std::optional<std::string> parsePort(const std::string& word);
// A rule, or the error text.
std::variant<HeaderRule, std::string> parseHeaderFlag(const std::string& value);
// The error text, or nothing for a bare host name or IP address.
std::optional<std::string> validTargetHost(const std::string& host);
// The checked request, or the whole text for standard error (exit 1).
std::variant<QuickRequest, std::string> parseQuickArgs(const std::string& protocol,
                                                       const std::vector<std::string>& args);

// "_quick_<protocol>_<port>_<8 hex digits>" from the cryptographic source.
std::string quickProjectID(const std::string& protocol, const std::string& port);

struct QuickProject {
  boost::json::object document;
  std::string localName;  // <adjective>-<noun>.local
};
QuickProject buildQuickProject(const QuickRequest& req, const std::pair<std::string, std::string>& words);
// Block YAML, keys sorted, four-space indentation.
std::string encodeYAML(const boost::json::object& document);

// "<protocol>://<host>:<port>".
std::string targetURL(const QuickRequest& req);

// Writes <projectsDir>/<id>.yml with mode 0600, making the folder (0755)
// when missing; throws on failure.
void writeQuickProjectFile(const std::string& projectsDir, const std::string& id, const std::string& yaml);

}  // namespace wendrift::cli::quick
