/*
 * Asks the user's login shell for its PATH and looks programs up in such a path. The shell runs as
 * a child that prints PATH between two markers, and the text between them is cut out of whatever
 * its startup files print as well. A failure along the way becomes an empty string, which leaves
 * resolveBuildPath with the daemon's own PATH.
 */
#include "modules/tunnel/snapshot/build/search_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/strings.hpp"
#include "modules/tunnel/snapshot/build/child_process.hpp"

namespace wendrift::tunnel::snapshot {

namespace {

constexpr std::string_view kStart = "__WD_PATH__";
constexpr std::string_view kEnd = "__WD_END__";

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string lookPathIn(const std::string& name, const std::string& searchPath) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view rest = searchPath;
  while (true) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // A relative entry would make the daemon's working folder decide.
    if (!entry.empty() && entry[0] == '/') {
      std::string candidate = std::string(entry) + "/" + name;
      struct stat st {};
      // Any one of the three execute bits is enough, and stat follows links, so a link to a tool
      // counts.
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111)) return candidate;
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

std::string pathBetweenMarkers(const std::string& output) {
  auto start = output.find(kStart);
  auto end = output.find(kEnd);
  // Both searches begin at the start of the output, so an end marker ahead of the start marker
  // gives an empty result.
  if (start == std::string::npos || end == std::string::npos || end < start + kStart.size()) return "";
  std::size_t from = start + kStart.size();
  return std::string(trimSpace(std::string_view(output).substr(from, end - from)));
}

std::string loginShellPath(std::chrono::milliseconds limit) {
  std::string shell = envOrEmpty("SHELL");
  if (shell.empty()) return "";
  ChildSpec spec;
  // A bare name such as "zsh" is looked up in the daemon's own PATH.
  spec.program = shell.find('/') == std::string::npos ? lookPathIn(shell, envOrEmpty("PATH")) : shell;
  if (spec.program.empty()) return "";
  spec.args = {"-ilc", "printf '" + std::string(kStart) + "%s" + std::string(kEnd) + "' \"$PATH\""};
  spec.env = childEnvironment();
  spec.newSession = true;
  // The markers are written before the shell exits; a process it left
  // behind holding the pipe must not hold up the caller.
  spec.outputGrace = std::chrono::milliseconds(0);
  std::string output;
  try {
    runChild(spec, Context::background(), SteadyClock::now() + limit,
             [&](std::string_view bytes) { output.append(bytes); });
  } catch (const std::exception&) {
    return "";
  }
  // The child's exit status is not consulted: the markers alone tell whether the shell answered.
  return pathBetweenMarkers(output);
}

std::string resolveBuildPath() {
  std::string own = envOrEmpty("PATH");
  std::string shell = loginShellPath();
  return shell.empty() ? own : shell + ":" + own;
}

}  // namespace wendrift::tunnel::snapshot
