#pragma once
// Finds or builds the folder a Snapshot publishes: reuses fresh output,
// otherwise runs `<manager> run build` under the login-shell search path and
// finds the folder the build wrote. Blocking: callers run it on the
// blocking pool with the publication's context, whose end kills the build.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "modules/tunnel/snapshot/build/log_tail.hpp"

namespace wendrift::tunnel::snapshot {

// Carried by a failed build's error: the tail of what the build printed.
struct BuildLog : ErrorDetail {
  explicit BuildLog(std::string t) : tail(std::move(t)) {}
  std::string tail;
};
// The build log tail a failure carries; empty when none.
std::string buildLogOf(const std::exception& e);

class SiteBuilder {
 public:
  explicit SiteBuilder(Logger logger, std::chrono::nanoseconds limit = std::chrono::minutes(10),
                       std::function<std::string()> searchPath = nullptr);

  // The output folder of the app, built unless a candidate is fresh and no
  // known output was given. Failures may carry a BuildLog.
  std::string ensureManagedFolder(const Context& ctx, const std::string& appRoot,
                                  const std::string& knownOutput) const;
  // A chosen folder built as an app; the error's text ends with the log tail.
  std::string buildManualFolder(const Context& ctx, const std::string& folder) const;

  void runBuildCommand(const Context& ctx, const std::string& folder, const std::string& searchPath, LogTail& tail,
                       const std::string& manager, const std::vector<std::string>& args) const;

 private:
  Logger logger_;
  std::chrono::nanoseconds limit_;
  std::function<std::string()> searchPath_;
};

}  // namespace wendrift::tunnel::snapshot
