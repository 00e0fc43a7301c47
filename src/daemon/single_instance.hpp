#pragma once
#include <chrono>
#include <string>
#include <utility>

#include "base/async.hpp"

namespace wendrift::daemon {

// True when something accepts a connection at address within 500 ms.
async::Task<bool> probe(const std::string& address);

// An exclusive lock on a file, held until destroyed (or the process ends).
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock();
  InstanceLock(InstanceLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct LockOptions {
  // How long a start waits for a daemon that is still stopping (the lock is
  // held but nothing answers on the socket).
  std::chrono::steady_clock::duration waitForHolder = std::chrono::seconds(30);
};

// Makes this process the only daemon of the data directory: takes the lock
// file before anything else is written, fails with "Daemon is already
// running" when a daemon answers or holds the lock, and then removes a stale
// socket file.
async::Task<InstanceLock> acquireLock(std::string address, std::string socketPath, std::string lockPath,
                                      LockOptions opts = {});

inline constexpr Sentinel kErrDaemonRunning{"Daemon is already running"};

}  // namespace wendrift::daemon
