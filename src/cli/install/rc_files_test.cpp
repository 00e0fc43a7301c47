/*
 * Checks the block's text, the choice of files per shell, and adding and stripping. The first two
 * tests work on strings alone. The last one builds a home folder on disk and runs add, add again,
 * strip and strip again on it, so each step relies on what the one before left there.
 */
#include "cli/install/rc_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/file_tree.hpp"
#include "support/raw_client.hpp"

namespace wendrift::cli::install {
namespace {

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Spelled out instead of taken from pathBlock, so a change to the markers or the export line shows
// up as a failure. It lacks the line break that pathBlock puts in front.
const std::string kBlock = "# >>> wendrift >>>\nexport PATH=\"$HOME/.wendrift/bin:$PATH\"\n# <<< wendrift <<<\n";

TEST(StripBlock, TakesEveryCompleteBlockWithTheEmptyLineBeforeIt) {
  struct Case {
    std::string in, out;
    bool changed;
  };
  // In order: a block at the end, two blocks, nothing but a block, an end marker without a final
  // line break, extra text on the marker lines, an unfinished block, a complete block before an
  // unfinished one (both stay), and no block at all.
  std::vector<Case> cases{
      {"a\n\n" + kBlock, "a\n", true},
      {"a\n\n" + kBlock + "b\n\n" + kBlock, "a\nb\n", true},
      {kBlock, "", true},
      {"a\n# >>> wendrift >>>\nexport X\n# <<< wendrift <<<", "a\n", true},
      {"a\n  # >>> wendrift >>> trailing\nx\n# <<< wendrift <<<\nb\n", "a\nb\n", true},
      {"a\n\n# >>> wendrift >>>\nexport X\n", "a\n\n# >>> wendrift >>>\nexport X\n", false},
      {"a\n\n" + kBlock + "\n# >>> wendrift >>>\nunfinished\n", "a\n\n" + kBlock + "\n# >>> wendrift >>>\nunfinished\n",
       false},
      {"nothing here\n", "nothing here\n", false},
  };
  for (auto& c : cases) {
    auto [text, changed] = stripBlock(c.in);
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_EQ(changed, c.changed) << c.in;
  }
}

TEST(PathBlock, NamesTheFolderThroughHomeForEveryShell) {
  EXPECT_EQ(pathBlock(false), "\n" + kBlock);
  EXPECT_EQ(pathBlock(true), "\n# >>> wendrift >>>\nset -gx PATH \"$HOME/.wendrift/bin\" $PATH\n# <<< wendrift <<<\n");
  EXPECT_EQ(candidateFiles("/usr/bin/zsh").first, (std::vector<std::string>{".zshrc", ".zprofile"}));
  EXPECT_EQ(candidateFiles("/bin/bash").first, (std::vector<std::string>{".bashrc", ".bash_profile", ".profile"}));
  EXPECT_TRUE(candidateFiles("/usr/local/bin/fish").second);
  EXPECT_EQ(candidateFiles("").first, (std::vector<std::string>{".zshrc", ".bashrc", ".profile"}));
  EXPECT_EQ(candidateFiles("/bin/dash").first, (std::vector<std::string>{".zshrc", ".bashrc", ".profile"}));
}

// A home whose path would break shell code if written into it raw.
TEST(PathBlocks, AreAddedOnceAndTakenOutAgainKeepingModesAndLinks) {
  testing::TempDir tmp;
  std::string home = tmp.file("it's a \"home\" $x");
  std::filesystem::create_directories(home + "/dotfiles");
  // Has no final line break, so adding must supply one before the block.
  testing::writeFile(home + "/dotfiles/bashrc", "alias ll='ls -l'");
  ASSERT_EQ(::symlink((home + "/dotfiles/bashrc").c_str(), (home + "/.bashrc").c_str()), 0);
  testing::writeFile(home + "/.profile", "export A=1\n");
  ::chmod((home + "/.profile").c_str(), 0600);
  std::filesystem::create_directories(home + "/.bash_profile");  // a folder is skipped

  auto changed = addPathBlock(home, "/bin/bash");
  EXPECT_EQ(changed, (std::vector<std::string>{home + "/.bashrc", home + "/.profile"}));
  EXPECT_EQ(read(home + "/.bashrc"), "alias ll='ls -l'\n\n" + kBlock);
  EXPECT_EQ(read(home + "/.profile"), "export A=1\n\n" + kBlock);
  EXPECT_TRUE(std::filesystem::is_symlink(home + "/.bashrc")) << "the user's link to their dotfiles stays";
  struct stat st{};
  ::stat((home + "/.profile").c_str(), &st);
  // The mask drops the file type bits and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(home + "/.zshrc")) << "a missing file is never created";
  EXPECT_TRUE(addPathBlock(home, "/bin/bash").empty()) << "the block goes in once";

  // addPathBlock does not touch .zshrc for bash, so a block here shows that stripping is not
  // limited to the current shell's files.
  testing::writeFile(home + "/.zshrc", "z\n\n" + kBlock);
  auto cleaned = stripPathBlocks(home);
  // The order is that of allStartupFiles, which puts .zshrc before .bashrc.
  EXPECT_EQ(cleaned, (std::vector<std::string>{home + "/.zshrc", home + "/.bashrc", home + "/.profile"}));
  EXPECT_EQ(read(home + "/.profile"), "export A=1\n") << "a file that ended with a line break is restored exactly";
  // The line break supplied while adding stays, so this file ends up one character longer than it
  // began.
  EXPECT_EQ(read(home + "/dotfiles/bashrc"), "alias ll='ls -l'\n");
  EXPECT_EQ(read(home + "/.zshrc"), "z\n");
  ::stat((home + "/.profile").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(stripPathBlocks(home).empty());
  // The five are dotfiles, .bashrc, .profile, .bash_profile and .zshrc.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home), {}), 5) << "no temporary file is left";
}

}  // namespace
}  // namespace wendrift::cli::install
