#pragma once
// Tables of command lines and what each must print, run one after another.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace wendrift::e2e {

struct NoMoreChecks {
  template <class Case>
  void operator()(const Case&, const testing::RunResult&, const std::string&) const {}
};

// Runs prefix + case.args through run for each case and checks the exit
// status (0 when the case has none), standard output when the case has `out`
// and standard error; more(case, result, label) checks the rest.
template <class Run, class Cases, class More = NoMoreChecks>
void expectCommandCases(Run&& run, const std::vector<std::string>& prefix, const Cases& cases, More more = {}) {
  for (const auto& c : cases) {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string label = ::testing::PrintToString(args);
    testing::RunResult r = run(args);
    int status = 0;
    if constexpr (requires { c.status; }) status = c.status;
    EXPECT_EQ(r.status, status) << label << "\n" << r.err;
    if constexpr (requires { c.out; }) {
      EXPECT_EQ(r.out, c.out) << label;
    }
    EXPECT_EQ(r.err, c.err) << label;
    more(c, r, label);
  }
}

}  // namespace wendrift::e2e
