#pragma once
// The agent server's one daemon connection, dialled on first use and checked
// before every use, and the per-call access settings read through it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mcp/caller.hpp"

namespace wendrift::mcp {

inline constexpr std::string_view kDaemonNotRunning =
    "Wendrift daemon not running — start it with 'wendrift start' or the desktop app";
inline constexpr std::string_view kAccessReadWrite = "read_write";

struct AccessSettings {
  bool enabled = true;
  bool redact = true;
  std::string access = "read_only";
};

class Bridge {
 public:
  // Dials the socket of the installation chosen by the development-mode flag.
  explicit Bridge(bool devMode);
  // Dials the address the function gives (it may throw, like the paths).
  explicit Bridge(std::function<std::string()> address);
  // Uses the caller as it is: never checked, never dialled.
  explicit Bridge(std::shared_ptr<DaemonCaller> supplied);

  std::shared_ptr<DaemonCaller> client();
  AccessSettings gate();
  // The usage event of one tool run; never fails.
  void trackToolCall(const std::string& tool, bool ok);

 private:
  std::function<std::string()> address_;
  std::shared_ptr<DaemonCaller> supplied_;
  std::mutex mu_;
  std::shared_ptr<ClientCaller> current_;
};

}  // namespace wendrift::mcp
