/*
 * Spawns a child with its output going to files, and polls for its end. The constructor merges the
 * environment, redirects the standard streams and spawns; wait() reaps the child and caches its
 * status, which signal() and the destructor consult before touching the pid. Since output lives in
 * files, out() and err() can be read while the child still runs, but not after the Process is
 * gone.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace wendrift::testing {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Together with the test's pid this keeps the output files of several Process objects apart:
// proc-<pid>-1.out, then proc-<pid>-2.out.
std::atomic<int> counter{0};

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& outputDir, const std::string& stdinPath)
    : base_(outputDir + "/proc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)),
      outPath_(base_ + ".out"),
      errPath_(base_ + ".err"),
      command_(argv.empty() ? "" : argv.front()),
      sanitizerReports_(base_ + ".sanitizer") {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Splits at the first '=', so a value may contain more of them.
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  // Runs after the merge, so options from the caller or the test's environment are passed in;
  // unset, they are an empty string.
  all["ASAN_OPTIONS"] = sanitizerReports_.asanOptions(all["ASAN_OPTIONS"]);
  std::vector<std::string> envStrings;
  for (auto& [k, v] : all) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // These pointers refer into envStrings, which must not grow or go away before the spawn.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Sockets of fakes running in the test (Asio opens them inheritable) must
  // not stay open in the child: a fake that stops would keep its port.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
}

Process::~Process() {
  // A pid of -1 would make kill signal every process it may reach.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  // Needs the child ended and the error file still present, hence its place between the wait and
  // the unlinks.
  sanitizerReports_.check(command_, err());
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the cached status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as shells do: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Process::signal(int signo) {
  // After reaping, the pid may belong to another process.
  if (!status_) ::kill(pid_, signo);
}

std::string Process::out() const { return slurp(outPath_); }
std::string Process::err() const { return slurp(errPath_); }

RunResult runToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& outputDir, std::chrono::milliseconds timeout,
                   const std::string& stdinPath) {
  Process p(argv, env, outputDir, stdinPath);
  auto st = p.wait(timeout);
  // -1 stands for a timeout; the output so far is copied before p's destructor kills the child.
  return {st.value_or(-1), p.out(), p.err()};
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look counts a condition that came true during the final sleep, and gives a zero
  // timeout one check.
  return cond();
}

}  // namespace wendrift::testing
