/*
 * Pins down what LogTail keeps of a build's output: the newest fifty complete lines within 4096
 * bytes, plus the line still open. Each test writes pieces and compares str() with an exact
 * string, so a stray newline at the end would fail it.
 */
#include "modules/tunnel/snapshot/build/log_tail.hpp"

#include <gtest/gtest.h>

namespace wendrift::tunnel::snapshot {
namespace {

TEST(LogTail, KeepsTheLastFiftyLines) {
  LogTail t;
  for (int i = 0; i < 60; ++i) t.write("line " + std::to_string(i) + "\n");
  std::string expected;
  for (int i = 10; i < 60; ++i) expected += (i > 10 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(t.str(), expected);
}

TEST(LogTail, BoundsLinesByBytesAndTheOpenLineByItsEnd) {
  LogTail t;
  t.write(std::string(10000, 'a'));
  EXPECT_EQ(t.str(), std::string(4096, 'a'));

  LogTail lines;
  // Three lines of 2000 bytes cost 6003: only the newest two fit.
  lines.write(std::string(2000, 'x') + "\n" + std::string(2000, 'y') + "\n" + std::string(2000, 'z') + "\n");
  EXPECT_EQ(lines.str(), std::string(2000, 'y') + "\n" + std::string(2000, 'z'));
  // The two kept lines joined are 4001 bytes and "\ntail" adds 5, so 4006 still fits and nothing
  // is dropped.
  lines.write("tail");
  EXPECT_EQ(lines.str(), std::string(2000, 'y') + "\n" + std::string(2000, 'z') + "\ntail");
  // The whole text is cut to its last 4096 bytes too.
  lines.write(std::string(4096, 'w'));
  EXPECT_EQ(lines.str(), std::string(4096, 'w'));
}

TEST(LogTail, JoinsWritesSplitAnywhere) {
  LogTail t;
  // The empty write changes nothing, while the lone "\n" after "f\n" makes a blank line that is
  // kept.
  for (std::string_view part : {"ab", "c\nde", "", "f\n", "\n", "g"}) t.write(part);
  EXPECT_EQ(t.str(), "abc\ndef\n\ng");
  EXPECT_EQ(LogTail().str(), "");
}

}  // namespace
}  // namespace wendrift::tunnel::snapshot
