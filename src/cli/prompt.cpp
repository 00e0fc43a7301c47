#include "cli/prompt.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace wendrift::cli {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

std::string trimmedLower(std::string s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A line of at most kMaxLine bytes; false at end of input with nothing read
// or when the line is too long.
bool readLine(std::FILE* in, std::string& line) {
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) {
    if (line.size() == kMaxLine) return false;
    line.push_back(static_cast<char>(c));
  }
  return !(line.empty() && (std::feof(in) || std::ferror(in)));
}

// Echo off on standard input for its lifetime. The signal handlers put the
// saved settings back before the signal's own action ends the process.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    active_ = 1;
    struct sigaction restore {};
    restore.sa_handler = &EchoOff::onSignal;
    sigemptyset(&restore.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &restore, &previous_[i]);
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    active_ = 0;
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

  static void onSignal(int sig) {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }

  static inline termios saved_{};
  static inline volatile sig_atomic_t active_ = 0;
  std::array<struct sigaction, kSignals.size()> previous_{};
};

}  // namespace

std::string promptSecret(const std::string& question) {
  std::string line;
  if (::isatty(STDIN_FILENO) == 1) {
    {
      EchoOff quiet;
      std::fputs(question.c_str(), stderr);
      std::fflush(stderr);
      if (!readLine(stdin, line)) line.clear();
    }
    // The Enter that ended the line was not echoed either.
    std::fputs("\n", stderr);
  } else if (!readLine(stdin, line)) {
    line.clear();
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool promptYesNo(bool defaultYes, std::FILE* in) {
  std::string line;
  // A line too long to be an answer counts as a failed read.
  if (!readLine(in, line)) return defaultYes;
  std::string answer = trimmedLower(line);
  if (answer.empty()) return defaultYes;
  return answer == "y" || answer == "yes";
}

}  // namespace wendrift::cli
