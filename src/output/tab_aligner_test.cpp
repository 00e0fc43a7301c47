/*
 * Feeds tab-separated text to a TabAligner with its default padding of 2 and compares the flushed
 * result exactly, spaces included.
 */
#include "output/tab_aligner.hpp"

#include <gtest/gtest.h>

namespace wendrift::output {
namespace {

TEST(TabAligner, AlignsColumnsWithinBlocksOfLines) {
  // In the first case "longer:" has 7 characters, so the column is 9 wide and "a:" gets 7 spaces.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"two columns", "a:\t1\nlonger:\t2\n", "a:       1\nlonger:  2\n"},
      {"last cell is not padded", "x\tyy\tz\nxx\ty\n", "x   yy  z\nxx  y\n"},
      {"a line without tabs ends the block", "a\t1\nplain\nlong\t2\n", "a  1\nplain\nlong  2\n"},
      {"widths count characters", "\xc3\xa9t\xc3\xa9\t1\nab\t2\n", "\xc3\xa9t\xc3\xa9  1\nab   2\n"},
      {"inner column spans only its lines", "a\tb\tc\naaaa\tb\n", "a     b  c\naaaa  b\n"},
      {"empty cells", "\tx\nab\ty\n", "    x\nab  y\n"},
      {"unfinished last line", "a\t1\nbb\t2", "a   1\nbb  2"},
  };
  for (const auto& c : cases) {
    TabAligner t;
    t.write(c.in);
    EXPECT_EQ(t.flush(), c.want) << c.name;
  }
}

TEST(TabAligner, FlushStartsAfresh) {
  TabAligner t;
  t.write("longer\t1\n");
  t.flush();
  t.write("a\t1\n");
  // Had the first line been kept, its 6-letter cell would make this column 8 wide instead of 3.
  EXPECT_EQ(t.flush(), "a  1\n");
}

}  // namespace
}  // namespace wendrift::output
