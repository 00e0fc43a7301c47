#pragma once
// A real terminal for tests: a private tmux server whose windows run shell
// commands, take keys and show their screen, escape sequences included.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/sanitizer_reports.hpp"

namespace wendrift::testing {

class Terminal {
 public:
  // dir holds the server's socket; env is added to each command's environment.
  Terminal(std::string dir, std::map<std::string, std::string> env);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Runs a shell command in a new window; its exit status is shown as
  // "[exit N]" when it ends. Returns the window's name.
  std::string run(const std::string& shellCommand);
  void type(const std::string& window, const std::string& keys);  // followed by Enter
  // One key by its tmux name, such as "C-c".
  void press(const std::string& window, const std::string& key);
  // True while the window's program shows its alternate screen.
  bool alternateScreen(const std::string& window) const;
  // The screen with its colour sequences.
  std::string screen(const std::string& window) const;
  // Waits until text shows on the screen; false after the timeout.
  bool waitFor(const std::string& window, const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The command's exit status, after waiting for it to end; -1 on timeout.
  int exitStatus(const std::string& window) const;

 private:
  int tmux(std::vector<std::string> args, std::string* out = nullptr) const;

  std::string dir_;
  std::string socket_;
  std::string envPrefix_;
  int windows_ = 0;
  SanitizerReports sanitizerReports_;
};

}  // namespace wendrift::testing
