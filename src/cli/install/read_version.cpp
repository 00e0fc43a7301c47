/*
 * Starts another executable as a child process, gathers its standard output through a pipe until
 * end of file or a deadline, and then collects its exit status. Both public functions share that
 * run: one asks only whether it succeeded, the other parses the text as JSON. Trouble of whatever
 * kind ends as an empty result, without a reason.
 */
#include "cli/install/read_version.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json.hpp>

#include "base/json.hpp"

namespace wendrift::cli::install {

namespace {

// The standard output of `<path> version --json`, when it exits with 0.
std::optional<std::string> runVersionJSON(const std::string& path, std::chrono::milliseconds limit) {
  int out[2];
  // O_CLOEXEC closes both pipe ends when the child starts the program; the copy that dup2 puts on
  // stdout lacks the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    const char* argv[] = {path.c_str(), "version", "--json", nullptr};
    ::execv(path.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end had to be closed first, or read would never report end of file.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    // One deadline covers all reads, so slow, steady output does not extend it. Less than a
    // millisecond left rounds to 0 and counts as late, which keeps poll from getting a negative
    // timeout, meaning no limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timedOut = r == 0;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // A late child is killed before the wait below, which would otherwise last as long as the child
  // does.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace

bool runsVersion(const std::string& path, std::chrono::milliseconds limit) {
  return runVersionJSON(path, limit).has_value();
}

std::optional<std::string> readVersion(const std::string& path, std::chrono::milliseconds limit) {
  auto text = runVersionJSON(path, limit);
  if (!text) return std::nullopt;
  auto v = json::tryParse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto* client = v->as_object().if_contains("client");
  if (!client || !client->is_string()) return std::nullopt;
  return std::string(client->as_string());
}

}  // namespace wendrift::cli::install
