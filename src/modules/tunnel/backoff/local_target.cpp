/*
 * Turns a target URL into the address to dial, falling back to the input text.
 */
#include "modules/tunnel/backoff/local_target.hpp"

#include <variant>

#include "configstore/target_url.hpp"

namespace wendrift::tunnel {

std::string parseLocalTarget(std::string_view target) {
  auto parsed = configstore::parseTargetURL(target);
  const auto* url = std::get_if<configstore::TargetURL>(&parsed);
  // A target names its scheme; anything else is no URL.
  if (!url || url->scheme.empty()) return std::string(target);
  // A colon in the host means an IPv6 literal: "::1" becomes "[::1]", keeping the port separable.
  std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  // The comparison needs a lower-case scheme from the parser.
  std::string port = !url->port.empty() ? url->port : url->scheme == "https" ? "443" : "80";
  return host + ":" + port;
}

}  // namespace wendrift::tunnel
