/*
 * Sorts the command line into global flags and remaining words, and ends the process with a
 * message on a fatal error.
 */
#include "app/cli.hpp"

#include <cstdio>
#include <cstdlib>

namespace wendrift::app {

GlobalOptions parseGlobalOptions(const std::vector<std::string>& args) {
  GlobalOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "-d" || a == "--detach") o.detach = true;
    else if (a == "-h" || a == "--help") o.help = true;
    else if (a == "-v" || a == "--verbose") o.verbose = true;
    else if (a == "--json") o.json = true;
    else if (a == "--ephemeral") o.ephemeral = true;
    else if (a == "--accept-terms") o.acceptTerms = true;
    else if (a == "--output") {
      // The following word is consumed whatever it is; only "json" changes the mode, so "--output
      // text" leaves json unset.
      if (i + 1 < args.size() && args[i + 1] == "json") o.json = true;
      ++i;
    } else {
      // Unknown flags are kept too, for the command to interpret.
      o.words.push_back(a);
    }
  }
  return o;
}

void fatal(const std::string& message) {
  static const std::string kPrefix = "RPC error -32603: ";
  // rfind with position 0 matches only at the start, so the text elsewhere in a message stays.
  std::string text = message.rfind(kPrefix, 0) == 0 ? message.substr(kPrefix.size()) : message;
  output::error(text);
  std::fflush(nullptr);
  // No static destructors: other threads may still be running.
  std::_Exit(1);
}

void fatal(const std::exception& e) { fatal(std::string(e.what())); }

}  // namespace wendrift::app
