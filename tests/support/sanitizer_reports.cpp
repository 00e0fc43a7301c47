/*
 * Builds the option that sends reports to files under a prefix, then turns those files, and UBSan
 * lines in the given standard error, into failures of the running test.
 */
#include "support/sanitizer_reports.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace wendrift::testing {

SanitizerReports::SanitizerReports(std::string prefix) : prefix_(std::move(prefix)) {}

std::string SanitizerReports::asanOptions(const std::string& base) const {
  return (base.empty() ? "" : base + ":") + "log_path=" + prefix_;
}

void SanitizerReports::check(const std::string& what, const std::string& stderrText) const {
  namespace fs = std::filesystem;
  fs::path prefix(prefix_);
  // The dot ends the stem: for prefix "x", "x.12" matches but "x2.12" does not.
  std::string stem = prefix.filename().string() + ".";
  // A directory that cannot be opened gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(prefix.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(stem, 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream report;
    report << in.rdbuf();
    ADD_FAILURE() << "sanitizer report from " << what << " (" << name << "):\n" << report.str();
    fs::remove(entry.path(), ec);
  }
  static const std::regex ubsanLine(R"(:\d+:\d+: runtime error: )");
  std::smatch m;
  if (std::regex_search(stderrText, m, ubsanLine)) {
    // Goes back to the start of the matched line, so the failure shows the source path and
    // everything printed after it.
    auto start = stderrText.rfind('\n', m.position(0));
    start = start == std::string::npos ? 0 : start + 1;
    ADD_FAILURE() << "UBSan report from " << what << ":\n" << stderrText.substr(start);
  }
}

}  // namespace wendrift::testing
