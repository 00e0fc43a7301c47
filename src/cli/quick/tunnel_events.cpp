/*
 * Turns tunnel notifications and termination signals into wake-ups for one waiting command.
 * readStateChange reduces a notification to a result, a fatal error or a remembered text, and
 * offer stores these under a mutex. offer and the signal handler then write a byte to the same
 * pipe, which wait polls and drains. The bytes carry no meaning, so after each wait the caller has
 * to try the take methods to learn what came.
 */
#include "cli/quick/tunnel_events.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

namespace wendrift::cli::quick {

namespace bj = boost::json;

namespace {

// The write end of the inbox that catches signals; a handler may only write.
std::atomic<int> signalFd{-1};
std::atomic<bool> signalled{false};

// The write may change errno, so it is put back for the code the signal interrupted. The flag is
// set before the byte goes out, so whoever the byte wakes finds it set.
void onSignal(int) {
  int saved = errno;
  signalled = true;
  int fd = signalFd.load();
  if (fd >= 0) {
    char b = 's';
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

std::string stringAt(const bj::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v) return "";
  if (!v->is_string()) throw Error(std::string("not a string: ") + key);
  return std::string(v->get_string());
}

}  // namespace

StateChange readStateChange(const std::string& params, const std::string& projectId) {
  StateChange change;
  auto v = json::tryParse(params);
  if (!v || !v->is_object()) return change;
  try {
    const auto& o = v->as_object();
    if (stringAt(o, "project_id") != projectId) return change;
    auto* s = o.if_contains("state");
    if (!s) return change;
    if (!s->is_object()) return change;
    const auto& state = s->as_object();
    std::string status = stringAt(state, "status");
    if (status == "connected") {
      auto url = stringAt(state, "tunnel_url");
      // Connected without a URL leaves result unset, and the wait goes on.
      if (!url.empty()) change.result = TunnelResult{url, "", ""};
      return change;
    }
    if (status != "error") return change;
    bool fatal = false;
    if (auto* f = state.if_contains("fatal")) {
      if (!f->is_bool()) return change;
      fatal = f->get_bool();
    }
    auto text = stringAt(state, "error");
    auto code = stringAt(state, "error_code");
    change.error = text;
    // These three codes end the wait even when the fatal flag is absent.
    if (fatal || code == "tunnel_limit" || code == "no_domain" || code == "not_owner") {
      change.result = TunnelResult{"", text, code};
      change.fatal = FatalErr{text, code};
    }
  } catch (const std::exception&) {
    return StateChange{};
  }
  return change;
}

Inbox::Inbox() {
  // Non-blocking matters at both ends: a full pipe cannot stall the signal handler, and the drain
  // loop in wait ends once the pipe is empty.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw Error::fromErrno("pipe", errno);
}

Inbox::~Inbox() {
  int expected = pipe_[1];
  // Cleared only if it still names this inbox's pipe, so a newer inbox keeps its signals.
  signalFd.compare_exchange_strong(expected, -1);
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void Inbox::catchSignals() {
  // Set before the handlers are installed, so the first signal already finds the pipe.
  signalFd = pipe_[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void Inbox::wake() {
  char b = 'n';
  [[maybe_unused]] auto n = ::write(pipe_[1], &b, 1);
}

void Inbox::offer(const StateChange& change) {
  {
    std::lock_guard lock(mu_);
    if (!change.error.empty()) lastError_ = change.error;
    if (change.result && !result_) result_ = change.result;
    if (change.fatal && !fatal_) fatal_ = change.fatal;
  }
  // A retried error only updates lastError_ and wakes nobody.
  if (change.result || change.fatal) wake();
}

void Inbox::wait(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
  // poll takes a negative timeout as endless.
  if (left < 0) left = 0;
  pollfd p{pipe_[0], POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) > 0) {
    char buf[64];
    while (::read(pipe_[0], buf, sizeof buf) > 0) {
    }
  }
}

bool Inbox::takeSignal() { return signalled.exchange(false); }

std::optional<TunnelResult> Inbox::takeResult() {
  std::lock_guard lock(mu_);
  return std::exchange(result_, std::nullopt);
}

std::optional<FatalErr> Inbox::takeFatal() {
  std::lock_guard lock(mu_);
  return std::exchange(fatal_, std::nullopt);
}

std::string Inbox::lastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}

}  // namespace wendrift::cli::quick
