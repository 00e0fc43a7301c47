/*
 * Lets a command wait for SIGINT or SIGTERM with a timeout: the constructor blocks both signals,
 * and wait takes a pending one from the same set.
 */
#include "cli/interrupt.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace wendrift::cli {

namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

InterruptWait::InterruptWait() {
  sigset_t set = interruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool InterruptWait::wait(std::chrono::milliseconds timeout) {
  sigset_t set = interruptSignals();
  // timespec needs its nanoseconds below one second: 1500 ms becomes 1 s and 500,000,000 ns.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec ts{static_cast<time_t>(secs.count()),
              static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - secs).count())};
  for (;;) {
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return true;
    // A timeout ends here; only an interrupted call is repeated.
    if (errno != EINTR) return false;
  }
}

}  // namespace wendrift::cli
