#pragma once
// Waiting for Ctrl-C or a termination request in a command that runs until
// the user stops it.

#include <chrono>

namespace wendrift::cli {

class InterruptWait {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, so make it before any
  // thread starts (the client's reader): threads inherit the mask and the
  // signal stays for wait() instead of ending the process.
  InterruptWait();
  // True when one of the two arrived within the timeout.
  bool wait(std::chrono::milliseconds timeout);
};

}  // namespace wendrift::cli
