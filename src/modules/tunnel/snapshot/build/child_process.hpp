#pragma once
// Runs an outside program for the site build: in a process group (or a
// session) of its own, with no descriptor of the daemon, stdin from
// /dev/null, stdout and stderr on one pipe, as the invoking user under sudo.
// At the deadline or on cancellation the whole group gets SIGKILL.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace wendrift::tunnel::snapshot {

struct ChildSpec {
  std::string program;  // a full path
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value entries
  std::string dir;               // empty: the daemon's own
  bool newSession = false;       // setsid instead of a new process group
  // After the program ended or was killed, how long its output may stay open.
  SteadyClock::duration outputGrace = std::chrono::seconds(5);
};

struct ChildOutcome {
  enum class End { Exited, DeadlinePassed, Cancelled };
  End end = End::Exited;
  int waitStatus = 0;  // as waitpid reports it
};

// Blocks until the program ended and its output closed (or the grace
// passed). A program that cannot be started throws "fork/exec <program>: <reason>".
ChildOutcome runChild(const ChildSpec& spec, const Context& ctx, SteadyClock::time_point deadline,
                      const std::function<void(std::string_view)>& output);

// Go's text for a finished process that did not succeed: "exit status 2",
// "signal: killed"; empty for exit status 0.
std::string exitText(int waitStatus);

// The daemon's environment with HOME of the invoking user under sudo, and
// every NAME= entry of replace put in place of the old one, last.
std::vector<std::string> childEnvironment(const std::vector<std::string>& replace = {});

}  // namespace wendrift::tunnel::snapshot
