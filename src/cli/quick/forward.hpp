#pragma once
// The "Forwarding a → b" lines of a quick tunnel and their JSON events.

#include <cstdio>
#include <string>
#include <vector>

#include "output/writer.hpp"

namespace wendrift::cli::quick {

struct ForwardEntry {
  std::string scheme;
  std::string url;
  std::string target;
  // "Forwarding https://<url> → <target>"; a tcp entry shows the url alone.
  std::string line() const;
  bool operator==(const ForwardEntry&) const = default;
};

// The .local entries: https then http for HTTP tunnels (a default port is
// left out), the bare name for tcp.
std::vector<ForwardEntry> localForwards(const std::string& protocol, const std::string& localName,
                                        const std::string& target, int httpsPort, int httpPort);
ForwardEntry publicForward(const std::string& protocol, const std::string& publicURL, const std::string& target);

// The current local time, RFC 3339 with whole seconds.
std::string nowRFC3339();

void printForward(const output::Writer& w, const ForwardEntry& e, std::FILE* out = stdout);
// JSON mode only; text mode prints nothing.
void printStatus(const output::Writer& w, const std::string& status, const std::string& message);

}  // namespace wendrift::cli::quick
