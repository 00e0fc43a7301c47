#pragma once
#include <string>

#include "base/async.hpp"

namespace wendrift::daemon {

// True when something accepts a connection at address within 500 ms.
async::Task<bool> probe(const std::string& address);
// Fails with "Daemon is already running" when a daemon answers; otherwise
// removes a stale socket file.
async::Task<void> acquireLock(const std::string& address, const std::string& socketPath);

inline constexpr Sentinel kErrDaemonRunning{"Daemon is already running"};

}  // namespace wendrift::daemon
