#pragma once
// The URL reading of service targets: as lenient as the readers of the files
// that other tools write (braces, pipes and the like in paths and queries are
// fine), with their refusal texts.

#include <string>
#include <string_view>
#include <variant>

namespace wendrift::configstore {

struct TargetURL {
  std::string scheme;  // lower-cased; empty when the text has none
  bool hasAuthority = false;
  std::string host;    // without brackets and port
  std::string port;    // digits only; empty when absent
};

// The parts of a target, or the refusal text, e.g.
// `parse "http://[::1": missing ']' in host`.
std::variant<TargetURL, std::string> parseTargetURL(std::string_view text);

}  // namespace wendrift::configstore
