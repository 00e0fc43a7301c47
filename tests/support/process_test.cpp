/*
 * Runs small shell scripts as child processes and checks that a sanitizer report, from the child
 * or from a process it starts, becomes one failure of the running test, while ordinary output
 * causes none. Failures are caught in an array, so the expected ones do not fail this test itself.
 */
#include "support/process.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/raw_client.hpp"

namespace wendrift::testing {
namespace {

// The child writes where ASan would, from the log path it was given.
constexpr const char* kAsanReport =
    R"(p=${ASAN_OPTIONS##*log_path=}; echo "ERROR: AddressSanitizer: heap-use-after-free" > "$p.$$")";

TEST(ProcessSanitizerReports, FailTheTestForEveryReportOfTheChildOrItsChildren) {
  struct Case {
    const char* name;
    std::string script;
    const char* wantInFailure;  // nullptr: the test must not fail
  };
  // The clean case prints "runtime error:" without the ":line:column:" that marks a UBSan report.
  const std::vector<Case> cases = {
      {"clean exit", "echo fine; echo 'warning: runtime error: retrying' >&2", nullptr},
      {"ASan in the child", kAsanReport, "heap-use-after-free"},
      {"ASan in a detached grandchild", std::string("sh -c '") + kAsanReport + "' </dev/null >/dev/null 2>&1",
       "heap-use-after-free"},
      {"UBSan on stderr", "echo 'src/a.cpp:12:7: runtime error: signed integer overflow' >&2",
       "signed integer overflow"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      // Declared after the reporter, p is destroyed before it, so failures added during its
      // destruction are still caught.
      Process p({"/bin/sh", "-c", c.script}, {}, dir.path());
      EXPECT_EQ(p.wait(), 0);
    }
    if (!c.wantInFailure) {
      EXPECT_EQ(failures.size(), 0) << c.name;
      continue;
    }
    // ASSERT, because GetTestPartResult(0) below needs an element.
    ASSERT_EQ(failures.size(), 1) << c.name;
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(c.wantInFailure), std::string::npos)
        << c.name << ": " << failures.GetTestPartResult(0).message();
  }
}

}  // namespace
}  // namespace wendrift::testing
