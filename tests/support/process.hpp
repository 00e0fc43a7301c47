#pragma once
// Runs the real executable for end-to-end tests, with its own HOME and its
// output captured to files; a sanitizer report from it or from anything it
// starts fails the test when the Process ends.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/sanitizer_reports.hpp"

namespace wendrift::testing {

class Process {
 public:
  // env entries replace or add variables of the test's own environment;
  // standard input reads the file stdinPath.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& outputDir, const std::string& stdinPath = "/dev/null");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status, or nullopt when still running after timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void signal(int signo);
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string base_;  // the output files' common path
  std::string outPath_, errPath_;
  std::string command_;
  SanitizerReports sanitizerReports_;
};

// Runs to completion and returns (status, stdout, stderr).
struct RunResult {
  int status;
  std::string out, err;
};
RunResult runToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& outputDir, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                   const std::string& stdinPath = "/dev/null");

// Waits until cond is true or the timeout passes; returns the last value.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace wendrift::testing
