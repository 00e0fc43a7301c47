/*
 * Logs failed tasks and guards the process-wide logger with a mutex.
 */
#include "base/spawn.hpp"

#include <mutex>

namespace wendrift::async {

namespace {
std::mutex failureLogMu;
Logger failureLog;
}  // namespace

void setTaskFailureLog(Logger log) {
  std::lock_guard lock(failureLogMu);
  failureLog = std::move(log);
}

Logger taskFailureLog() {
  std::lock_guard lock(failureLogMu);
  return failureLog;
}

void logTaskFailure(const Logger& log, std::string_view name, std::exception_ptr error) {
  // Stays as it is when the exception does not derive from std::exception.
  std::string why = "unknown failure";
  try {
    // An exception_ptr can only be read by rethrowing it, and it must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  log.error("task failed", {{"task", name}, {"error", why}});
}

}  // namespace wendrift::async
