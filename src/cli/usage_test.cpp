/*
 * Compares the help texts whole with golden files, and the line lookup with results spelled out in
 * the test.
 */
#include "cli/usage.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace wendrift::cli {
namespace {

std::string golden(const std::string& name) {
  // WENDRIFT_SOURCE_DIR must be set, as a string cannot be built from a null pointer. A file that
  // cannot be opened reads as empty and fails the comparison.
  std::ifstream in(std::string(std::getenv("WENDRIFT_SOURCE_DIR")) + "/src/cli/testdata/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Usage, TextsMatchTheirGoldenFiles) {
  EXPECT_EQ(usageText() + "\n", golden("usage.txt"));
  // The first four come from helpTable, the last two from usageLines; "mcp" includes a wrapped
  // description.
  for (std::string command : {"snapshot", "access", "comments", "install-cli", "http", "mcp"}) {
    auto help = commandHelp(command);
    ASSERT_TRUE(help) << command;
    EXPECT_EQ(*help, golden("help-" + command + ".txt")) << command;
  }
}

TEST(Usage, CommandLinesAreThoseStartingWithTheWord) {
  EXPECT_EQ(usageLines("tunnel"),
            "  wendrift tunnel ls                   List active tunnels\n"
            "  wendrift tunnel rm <url>             Release a Public URL entirely\n");
  // Words inside a line, headings and unknown words find nothing.
  for (std::string word : {"rm", "nosuch", "", "wendrift"}) {
    EXPECT_EQ(usageLines(word), "") << word;
    EXPECT_FALSE(commandHelp(word)) << word;
  }
}

}  // namespace
}  // namespace wendrift::cli
