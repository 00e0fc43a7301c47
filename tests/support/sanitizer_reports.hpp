#pragma once
// What the sanitizers find in a process a test starts: ASan and LSan write
// their reports to files under a prefix (a child's standard error may be
// /dev/null once it detaches), UBSan to standard error. check() fails the
// running test for each report, so a fault in the daemon cannot pass as a
// slow or missing answer.

#include <string>

namespace wendrift::testing {

class SanitizerReports {
 public:
  // Reports go to prefix.<pid> for the child and everything it starts.
  explicit SanitizerReports(std::string prefix);

  // ASAN_OPTIONS for the child: base (the inherited value) plus the log path.
  std::string asanOptions(const std::string& base) const;

  // Adds a test failure for each report file, and for UBSan's lines in
  // stderrText; removes the files. what names the process in the message.
  void check(const std::string& what, const std::string& stderrText = "") const;

 private:
  std::string prefix_;
};

}  // namespace wendrift::testing
