/*
 * Drives a private tmux server by running the tmux program against a socket in dir_. run opens a
 * window and returns the name that the other methods take as their target. waitFor looks for text
 * in the captured screen, and exitStatus reads the marker that run's wrapper prints there.
 */
#include "support/terminal.hpp"

#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "support/process.hpp"

namespace wendrift::testing {

namespace {

// A quote inside s closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Terminal::Terminal(std::string dir, std::map<std::string, std::string> env)
    : dir_(std::move(dir)), socket_(dir_ + "/tmux.sock"), sanitizerReports_(dir_ + "/terminal.sanitizer") {
  const char* asan = std::getenv("ASAN_OPTIONS");
  envPrefix_ = "env -u NO_COLOR TERM=xterm-256color ASAN_OPTIONS=" + shellQuote(sanitizerReports_.asanOptions(asan ? asan : ""));
  // Only the values are quoted, so the keys must be plain variable names.
  for (auto& [k, v] : env) envPrefix_ += " " + k + "=" + shellQuote(v);
  // Starts the server with a detached session for later windows to join; /dev/null as the
  // configuration keeps the user's own settings out.
  if (tmux({"-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "50", "-n", "idle"}) != 0)
    throw std::runtime_error("tmux did not start");
}

Terminal::~Terminal() {
  // Ends the server before the reports are gathered, so commands still open are told to stop
  // first.
  tmux({"kill-server"});
  sanitizerReports_.check("a terminal's command");
}

int Terminal::tmux(std::vector<std::string> args, std::string* out) const {
  args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket_});
  auto r = runToEnd(args, {}, dir_);
  if (out) *out = r.out;
  return r.status;
}

std::string Terminal::run(const std::string& shellCommand) {
  std::string name = "w" + std::to_string(++windows_);
  // The window stays open after the command so that its screen can be read;
  // a caught (not ignored) Ctrl+C keeps the wrapper alive to report the exit
  // status while the command gets the signal as usual.
  std::string wrapped =
      "trap : INT; " + envPrefix_ + " sh -c " + shellQuote(shellCommand) + "; echo \"[exit $?]\"; exec cat";
  if (tmux({"new-window", "-d", "-n", name, wrapped}) != 0) throw std::runtime_error("tmux new-window failed");
  return name;
}

void Terminal::type(const std::string& window, const std::string& keys) {
  // -l sends the text literally, so a word like "Enter" is typed as letters; the real key needs
  // the second call without it.
  tmux({"send-keys", "-t", window, "-l", keys});
  tmux({"send-keys", "-t", window, "Enter"});
}

void Terminal::press(const std::string& window, const std::string& key) { tmux({"send-keys", "-t", window, key}); }

bool Terminal::alternateScreen(const std::string& window) const {
  std::string out;
  tmux({"display-message", "-p", "-t", window, "#{alternate_on}"}, &out);
  return out.rfind("1", 0) == 0;
}

std::string Terminal::screen(const std::string& window) const {
  std::string out;
  // -J joins wrapped lines, so text that runs past the window's width can still be found whole; -e
  // keeps the colour sequences, which can split a searched text.
  tmux({"capture-pane", "-p", "-e", "-J", "-t", window}, &out);
  return out;
}

bool Terminal::waitFor(const std::string& window, const std::string& text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return screen(window).find(text) != std::string::npos; }, timeout);
}

int Terminal::exitStatus(const std::string& window) const {
  if (!waitFor(window, "[exit ")) return -1;
  std::smatch m;
  // "[exit 3]" on the screen gives 3.
  std::string s = screen(window);
  static const std::regex exitLine(R"(\[exit (\d+)\])");
  return std::regex_search(s, m, exitLine) ? std::stoi(m[1]) : -1;
}

}  // namespace wendrift::testing
