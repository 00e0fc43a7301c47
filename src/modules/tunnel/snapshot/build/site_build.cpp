/*
 * Turns an app folder into a folder that can be published, building it when needed.
 * ensureManagedFolder first looks for fresh output, then has runBuildCommand start the package
 * manager, and finally searches for what was written. Output from the child streams into a
 * LogTail, which is attached to errors raised from the build onward. buildManualFolder takes the
 * same path but moves that log into the error's text.
 */
#include "modules/tunnel/snapshot/build/site_build.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/time.hpp"
#include "modules/tunnel/snapshot/build/child_process.hpp"
#include "modules/tunnel/snapshot/build/package_json.hpp"
#include "modules/tunnel/snapshot/build/search_path.hpp"
#include "modules/tunnel/snapshot/build/site_files.hpp"

namespace wendrift::tunnel::snapshot {

namespace {

Error withTail(Error e, const LogTail& tail) { return e.withDetail(std::make_shared<BuildLog>(tail.str())); }

}  // namespace

std::string buildLogOf(const std::exception& e) {
  auto* log = findDetail<BuildLog>(e);
  return log ? log->tail : "";
}

// An empty searchPath function falls back to resolveBuildPath. It is called just before a build,
// so reusing fresh output does not start a login shell.
SiteBuilder::SiteBuilder(Logger logger, std::chrono::nanoseconds limit, std::function<std::string()> searchPath)
    : logger_(std::move(logger)), limit_(limit), searchPath_(searchPath ? std::move(searchPath) : resolveBuildPath) {}

void SiteBuilder::runBuildCommand(const Context& ctx, const std::string& folder, const std::string& searchPath,
                                  LogTail& tail, const std::string& manager,
                                  const std::vector<std::string>& args) const {
  std::string program = lookPathIn(manager, searchPath);
  if (program.empty()) {
    // The daemon's own PATH is a second chance for a manager that the given search path does not
    // hold.
    const char* own = std::getenv("PATH");
    program = lookPathIn(manager, own ? own : "");
  }
  if (program.empty())
    throw errorf(
        "Couldn't find {0} to build the app. Build it yourself first (e.g. {0} run build), then choose the output "
        "folder.",
        manager);
  ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.dir = folder;
  // The child gets the same search path, so tools that the manager starts by name are looked up
  // there too.
  spec.env = childEnvironment({"PATH=" + searchPath});
  // The deadline is counted from this call, so a retry gets the full limit again.
  ChildOutcome outcome = runChild(spec, ctx, SteadyClock::now() + limit_, [&](std::string_view b) { tail.write(b); });
  switch (outcome.end) {
    case ChildOutcome::End::DeadlinePassed:
      // If the context has ended as well, its error goes out instead of the time limit's text.
      if (auto e = ctx.err()) throw *e;
      throw errorf("Build timed out after {}", formatDuration(limit_));
    case ChildOutcome::End::Cancelled:
      throw ctx.err().value_or(Error(errors::kCanceled));
    case ChildOutcome::End::Exited:
      break;
  }
  // An empty text means success; exit code 2 gives "exit status 2".
  std::string failure = exitText(outcome.waitStatus);
  if (!failure.empty()) throw Error(failure);
}

std::string SiteBuilder::ensureManagedFolder(const Context& ctx, const std::string& appRoot,
                                             const std::string& knownOutput) const {
  PackageJson pkg;
  // A missing file and a malformed one end in the same message.
  try {
    pkg = readPackageJson(appRoot);
  } catch (const std::exception&) {
    throw errorf("No package.json in {}. Choose a folder instead.", appRoot);
  }
  bool isNext = pkg.hasDep("next");
  std::vector<std::string> candidates = outputCandidates(appRoot);
  // A known output skips the freshness check, which forces a build, and goes first in the list
  // used after it.
  if (!knownOutput.empty()) {
    candidates.insert(candidates.begin(), knownOutput);
  } else {
    for (const auto& c : candidates)
      if (outputIsFresh(appRoot, c)) return c;
  }
  // This comes after the freshness check, so an app without a build script can still be served
  // from fresh output.
  if (!pkg.scripts.count("build")) throw Error("No build script in package.json. Choose a folder instead.");

  std::string manager = detectPackageManager(appRoot);
  std::string searchPath = searchPath_();
  LogTail tail;
  // An index.html stamped up to two seconds before this moment still counts as new, which allows
  // for coarse file times.
  Time start = now() - std::chrono::seconds(2);
  // Returns the failure as a value so that the code below can decide on a retry before anything is
  // thrown.
  auto run = [&](const std::vector<std::string>& args) -> std::optional<Error> {
    try {
      runBuildCommand(ctx, appRoot, searchPath, tail, manager, args);
      return std::nullopt;
    } catch (const std::exception& e) {
      return asError(e);
    }
  };
  std::optional<Error> failed = run({"run", "build"});
  // A cancelled context ends here, since a second build would be cancelled too. A build that hit
  // its own time limit may still be retried.
  if (failed && pkg.hasDep("vite") && !ctx.done()) {
    logger_.debug("build failed; retrying with vite build", {{"app_root", appRoot}, {"error", failed->message()}});
    // The lambda holds tail by reference, so after this reset the error carries the retry's output
    // alone.
    tail = LogTail();
    failed = run({"exec", "vite", "build"});
  }
  if (failed) throw withTail(Error::wrap("Build failed", *failed), tail);

  std::string found = discoverOutputDir(appRoot, start);
  if (!found.empty()) return found;
  // Next.js apps stop here, so an older candidate folder is not published in place of the missing
  // export.
  if (isNext)
    throw withTail(
        Error("This Next.js app built to a server bundle; Snapshot needs a static export (`output: 'export'`)"), tail);
  // The candidates were listed before the build, which may have removed them, so index.html is
  // checked again.
  for (const auto& c : candidates)
    if (::access((c + "/index.html").c_str(), F_OK) == 0) return c;
  std::string hint = serverFrameworkHint(pkg);
  throw withTail(
      Error(hint.empty() ? "Could not find the build output (no index.html was written). Choose a folder instead."
                         : hint),
      tail);
}

std::string SiteBuilder::buildManualFolder(const Context& ctx, const std::string& folder) const {
  try {
    return ensureManagedFolder(ctx, folder, "");
  } catch (const std::exception& e) {
    std::string tail = buildLogOf(e);
    // An error without a log is rethrown unchanged and keeps its type and details.
    if (tail.empty()) throw;
    throw Error(std::string(e.what()) + "\n\n" + tail);
  }
}

}  // namespace wendrift::tunnel::snapshot
