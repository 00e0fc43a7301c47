/*
 * Builds the entries that tell where a tunnel can be reached and prints them, as text lines or as
 * JSON events with a time. An entry keeps scheme and address apart and line() joins them, so an
 * http or https address must come without its scheme.
 */
#include "cli/quick/forward.hpp"

#include <boost/json.hpp>

#include "base/time.hpp"

namespace wendrift::cli::quick {

namespace bj = boost::json;

std::string ForwardEntry::line() const {
  std::string from = scheme == "tcp" ? url : scheme + "://" + url;
  return "Forwarding " + from + " → " + target;
}

std::vector<ForwardEntry> localForwards(const std::string& protocol, const std::string& localName,
                                        const std::string& target, int httpsPort, int httpPort) {
  if (protocol == "tcp") return {{"tcp", localName, target}};
  // Port 8443 against the standard 443 gives "a-b.local:8443"; port 443 gives "a-b.local".
  auto withPort = [&](int port, int standard) {
    return port == standard ? localName : localName + ":" + std::to_string(port);
  };
  return {{"https", withPort(httpsPort, 443), target}, {"http", withPort(httpPort, 80), target}};
}

ForwardEntry publicForward(const std::string& protocol, const std::string& publicURL, const std::string& target) {
  // An http tunnel also gets a single public entry, under https.
  return {protocol == "tcp" ? "tcp" : "https", publicURL, target};
}

std::string nowRFC3339() { return formatRFC3339(now()); }

void printForward(const output::Writer& w, const ForwardEntry& e, std::FILE* out) {
  if (w.isJSON()) {
    w.jsonLine(bj::object{
        {"event", "forwarding"}, {"time", nowRFC3339()}, {"scheme", e.scheme}, {"url", e.url}, {"target", e.target}});
    return;
  }
  std::string l = e.line() + "\n";
  std::fwrite(l.data(), 1, l.size(), out);
  // Flushed so that the line shows at once when the output is a pipe or a file.
  std::fflush(out);
}

void printStatus(const output::Writer& w, const std::string& status, const std::string& message) {
  if (!w.isJSON()) return;
  w.jsonLine(bj::object{{"event", "status"}, {"time", nowRFC3339()}, {"status", status}, {"message", message}});
}

}  // namespace wendrift::cli::quick
