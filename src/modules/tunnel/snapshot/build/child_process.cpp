/*
 * Starts a program with fork and execve and relays its output until it has ended. runChild
 * prepares the arguments, environment and user before the fork, and execChild turns the child into
 * the wanted process; a pipe that closes on exec tells the parent whether that worked. One poll
 * loop then watches the output, the exit and the cancellation. A cancellation, or a poll that ends
 * with nothing ready once the deadline has passed, kills the process group; output is still read
 * until the pipe closes or the grace ends.
 */
#include "modules/tunnel/snapshot/build/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "sudo/sudo.hpp"

extern char** environ;

namespace wendrift::tunnel::snapshot {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct SudoUser {
  uid_t uid;
  gid_t gid;
  std::string home;
  std::vector<gid_t> groups;
};

std::optional<SudoUser> invokingUser() {
  auto [uid, gid] = sudo::sudoIds();
  if (uid < 0) return std::nullopt;
  // The primary group stands alone at first, so a user without a passwd entry still gets a group
  // list that replaces the daemon's.
  SudoUser u{static_cast<uid_t>(uid), static_cast<gid_t>(gid), "", {static_cast<gid_t>(gid)}};
  std::vector<char> buf(16384);
  struct passwd pw {}, *found = nullptr;
  if (::getpwuid_r(u.uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    u.home = pw.pw_dir;
    int n = 64;
    u.groups.resize(static_cast<std::size_t>(n));
    // With 70 groups the first call fails and sets n to 70, and the second call then fits.
    if (::getgrouplist(pw.pw_name, u.gid, u.groups.data(), &n) < 0) {
      u.groups.resize(static_cast<std::size_t>(n));
      ::getgrouplist(pw.pw_name, u.gid, u.groups.data(), &n);
    }
    u.groups.resize(static_cast<std::size_t>(std::max(n, 0)));
  }
  return u;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void execChild(const ChildSpec& spec, char* const* argv, char* const* envp, int out, int errPipe,
                            const std::optional<SudoUser>& user) {
  // Sends errno to the parent through the pipe. _exit skips the exit handlers and stdio buffers
  // copied from the daemon.
  auto fail = [&](int err) {
    ssize_t ignored = ::write(errPipe, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  };
  if (spec.newSession ? ::setsid() < 0 : ::setpgid(0, 0) != 0) fail(errno);
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull < 0) fail(errno);
  if (::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) fail(errno);
  // Everything else the daemon holds stays behind; the error pipe, moved
  // to 3, closes at exec.
  if (errPipe != 3) {
    if (::dup2(errPipe, 3) < 0) fail(errno);
    errPipe = 3;
  }
  // dup2 does not copy the close-on-exec flag, so it is set again; the parent would otherwise wait
  // for the program's own end.
  if (::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) fail(errno);
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  if (user) {
    // Groups first and user last: after setuid the process may no longer change its groups.
    if (::setgroups(user->groups.size(), user->groups.data()) != 0 || ::setgid(user->gid) != 0 ||
        ::setuid(user->uid) != 0)
      fail(errno);
  }
  // Comes after the user switch, so the folder must be open to that user.
  if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) fail(errno);
  ::execve(spec.program.c_str(), argv, envp);
  fail(errno);
}

// A negative pid means the group; the child leads it after setsid or setpgid, so the two numbers
// are equal.
void killGroup(pid_t pid) { ::kill(-pid, SIGKILL); }

int msUntil(SteadyClock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  // The cast drops fractions: 0.4 ms left would become 0 and make poll spin, so one is added.
  // Waits over a minute are cut, and the caller's loop works out the rest again.
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

}  // namespace

std::vector<std::string> childEnvironment(const std::vector<std::string>& replace) {
  std::vector<std::string> vars;
  auto user = invokingUser();
  std::vector<std::string> overrides = replace;
  if (user && !user->home.empty()) overrides.insert(overrides.begin(), "HOME=" + user->home);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) {
      // The prefix includes the equals sign, so an override of HOME= leaves HOMEDIR= alone.
      return hasPrefix(entry, o.substr(0, o.find('=') + 1));
    });
    if (!replaced) vars.emplace_back(entry);
  }
  vars.insert(vars.end(), overrides.begin(), overrides.end());
  return vars;
}

// A wait status of 512 gives "exit status 2" and one of 9 gives "signal: killed".
std::string exitText(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigdescr_np(WTERMSIG(status));
    std::string text = name ? toLower(name) : "signal " + std::to_string(WTERMSIG(status));
    return "signal: " + text;
  }
  return "exit status " + std::to_string(status);
}

ChildOutcome runChild(const ChildSpec& spec, const Context& ctx, SteadyClock::time_point deadline,
                      const std::function<void(std::string_view)>& output) {
  // Built before the fork, because the child must not allocate memory.
  std::vector<std::string> argvText{spec.program};
  argvText.insert(argvText.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = spec.env;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto user = invokingUser();

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw Error::fromErrno("pipe", errno);
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw Error::fromErrno("pipe", errno);
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) throw Error::fromErrno("eventfd", errno);

  pid_t pid = ::fork();
  if (pid < 0) throw Error::fromErrno("fork", errno);
  if (pid == 0) execChild(spec, argv.data(), envp.data(), outWrite.get(), errWrite.get(), user);
  if (!spec.newSession) ::setpgid(pid, pid);  // also from here, so a kill right away reaches the group
  // While the parent holds a write end, neither pipe can report its end.
  outWrite.reset();
  errWrite.reset();

  int execErr = 0;
  ssize_t got;
  while ((got = ::read(errRead.get(), &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  // A whole int is the child's errno; a successful exec closes the pipe and read returns 0.
  if (got == sizeof execErr) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw Error::fromErrno("fork/exec", spec.program, execErr);
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  DoneRegistration reg = ctx.onCancel([fd = wake.get()] {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
  });
  if (auto d = ctx.deadline()) deadline = std::min(deadline, *d);

  ChildOutcome outcome;
  bool exited = false, outOpen = true;
  std::optional<SteadyClock::time_point> graceEnd;
  auto readOutput = [&] {
    char buf[16384];
    ssize_t n = ::read(outRead.get(), buf, sizeof buf);
    if (n > 0) output({buf, static_cast<std::size_t>(n)});
    else if (n == 0 || errno != EINTR) outOpen = false;
  };
  auto reap = [&] {
    while (::waitpid(pid, &outcome.waitStatus, 0) < 0 && errno == EINTR) {
    }
    exited = true;
    graceEnd = SteadyClock::now() + spec.outputGrace;
  };

  while (!exited || outOpen) {
    // A process started by the program may hold the pipe open after it, so the wait for the end of
    // output is bounded.
    if (exited && SteadyClock::now() >= *graceEnd) break;
    // poll skips negative descriptors, so a closed output and, after the exit, the pidfd and the
    // cancellation drop out.
    pollfd fds[3] = {{outOpen ? outRead.get() : -1, POLLIN, 0},
                     {exited ? -1 : pidfd.get(), POLLIN, 0},
                     {exited ? -1 : wake.get(), POLLIN, 0}};
    int wait = exited ? msUntil(*graceEnd) : msUntil(deadline);
    if (!exited && pidfd.get() < 0) wait = std::min(wait, 50);  // no pidfd: poll for the exit
    int n = ::poll(fds, 3, wait);
    if (n < 0 && errno != EINTR) break;
    if (!exited && pidfd.get() < 0 && ::waitpid(pid, &outcome.waitStatus, WNOHANG) == pid) {
      exited = true;
      graceEnd = SteadyClock::now() + spec.outputGrace;
      continue;
    }
    if (n <= 0) {
      if (!exited && SteadyClock::now() >= deadline) {
        outcome.end = ChildOutcome::End::DeadlinePassed;
        killGroup(pid);
        reap();
      }
      continue;
    }
    if (fds[0].revents) readOutput();
    // Tested before the exit, so a cancellation that arrives together with it is reported as
    // Cancelled.
    if (!exited && fds[2].revents) {
      outcome.end = ChildOutcome::End::Cancelled;
      killGroup(pid);
      reap();
    } else if (!exited && fds[1].revents) {
      reap();
    }
  }
  // Whatever is already in the pipe belongs to the log.
  if (outOpen) {
    ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
    // Non-blocking, so an empty pipe ends the loop even when some process still holds it open.
    char buf[16384];
    ssize_t n;
    while ((n = ::read(outRead.get(), buf, sizeof buf)) > 0) output({buf, static_cast<std::size_t>(n)});
  }
  return outcome;
}

}  // namespace wendrift::tunnel::snapshot
