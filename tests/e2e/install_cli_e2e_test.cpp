// `wendrift install-cli` in a throw-away home: the link, the PATH block in
// the start-up files of the user's shell, the check report and uninstall.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::e2e {
namespace {

namespace fs = std::filesystem;

// Runs install-cli against a temporary home directory and compares its messages with the files it
// leaves there. The fixture supplies HOME, SHELL and PATH, so a test changes the environment by
// editing env before the next cli() call. write() and read() prepare and inspect the start-up
// files, and a file that can't be opened reads as empty text. The steps inside each test build on
// one another: an install, a repeat, a check and an uninstall all see the state the previous step
// left.
std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class InstallCliTest : public ::testing::Test {
 protected:
  testing::RunResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), WENDRIFT_BIN);
    return testing::runToEnd(args, env, home.path());
  }
  void write(const std::string& rel, const std::string& text) { std::ofstream(home.path() + "/" + rel) << text; }

  // Must stay the first member: link and env are built from its path, and members are initialised
  // in declaration order.
  testing::TempDir home;
  // Resolved to the canonical path because the link target and the check report are compared with
  // it as text.
  const std::string self = fs::canonical(WENDRIFT_BIN).string();
  const std::string link = home.path() + "/.wendrift/bin/wendrift";
  // PATH leaves out the .wendrift/bin directory, which is why the check report is expected to say
  // on_path false even after an install.
  std::map<std::string, std::string> env{{"HOME", home.path()}, {"SHELL", "/bin/bash"}, {"PATH", "/usr/bin:/bin"}};
};

// The block starts with an empty line. $HOME and $PATH are literal text here, to be expanded by
// the shell when it reads the file.
const std::string kBlock = "\n# >>> wendrift >>>\nexport PATH=\"$HOME/.wendrift/bin:$PATH\"\n# <<< wendrift <<<\n";

TEST_F(InstallCliTest, InstallTwiceCheckAndUninstall) {
  // There is no newline at the end on purpose. The installer has to finish this line before adding
  // its block, or the two would run together.
  write(".bashrc", "alias x=y");
  write(".zshrc", "z\n");

  auto first = cli({"install-cli"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Installed: " + link + " -> " + self + "\nUpdated PATH in: " + home.path() +
                           "/.bashrc\nOpen a new terminal to pick up the change.\n");
  EXPECT_EQ(fs::read_symlink(link), self);
  EXPECT_EQ(read(home.path() + "/.bashrc"), "alias x=y\n" + kBlock);
  EXPECT_EQ(read(home.path() + "/.zshrc"), "z\n") << "SHELL names bash";
  EXPECT_FALSE(fs::exists(home.path() + "/.profile"));

  // A second install keeps the link and must not add the block twice. The hint it prints has the
  // home directory written out, unlike the $HOME in the block.
  auto again = cli({"install-cli"});
  EXPECT_EQ(again.out, "Installed: " + link + " -> " + self +
                           "\nPATH already configured or no shell rc files found.\nIf 'wendrift' isn't found, add this "
                           "to your shell rc:\n  export PATH=\"" +
                           home.path() + "/.wendrift/bin:$PATH\"\n");
  EXPECT_EQ(read(home.path() + "/.bashrc"), "alias x=y\n" + kBlock);

  auto check = cli({"install-cli", "--check"});
  EXPECT_EQ(check.status, 0);
  auto report = boost::json::parse(check.out).as_object();
  EXPECT_EQ(report["installed"], true);
  EXPECT_EQ(report["path"], self.c_str());
  EXPECT_EQ(report["on_path"], false);
  EXPECT_EQ(report["source"], "self");
  // Lookups in the parsed object say nothing about layout, so the raw text is compared too. Its
  // first 20 characters end inside the word true.
  EXPECT_EQ(check.out.substr(0, 20), "{\n  \"installed\": tru") << "two-space indentation in the report's order";

  auto removed = cli({"install-cli", "--uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed: " + link + "\nCleaned PATH block from: " + home.path() +
                             "/.bashrc\nOpen a new terminal for the change to take effect.\n");
  // symlink_status looks at the link itself; a plain exists would also be false for a link left
  // dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  // Uninstall takes away the block with its empty line, but the newline added after the alias
  // stays.
  EXPECT_EQ(read(home.path() + "/.bashrc"), "alias x=y\n");
  EXPECT_EQ(cli({"install-cli", "--uninstall"}).out, "Nothing to uninstall.\n");
}

TEST_F(InstallCliTest, ALinkToAnotherCopyStaysAndFlagsAreChecked) {
  // For fish the installer neither edits nor creates config.fish and prints the manual hint
  // instead. It still makes the link, which is why the link is removed before another is put in
  // its place.
  env["SHELL"] = "/usr/bin/fish";
  auto fish = cli({"install-cli"});
  EXPECT_NE(fish.out.find("PATH already configured or no shell rc files found."), std::string::npos) << fish.out;
  EXPECT_FALSE(fs::exists(home.path() + "/.config/fish/config.fish"));

  fs::remove(link);
  std::string other = home.path() + "/other-wendrift";
  // This script poses as another copy of the program: it prints a JSON version, which the check
  // report below shows as 9.9.9. It needs the execute permission set on the next line.
  std::ofstream(other) << "#!/bin/sh\necho '{\"client\":\"9.9.9\"}'\n";
  fs::permissions(other, fs::perms::owner_all);
  fs::create_symlink(other, link);
  // The block is cleaned from .profile although SHELL names fish, so uninstall is not limited to
  // the current shell's files.
  write(".profile", "p\n" + kBlock);
  auto kept = cli({"install-cli", "--uninstall"});
  EXPECT_EQ(kept.status, 0);
  EXPECT_EQ(kept.err, "Symlink " + link + " points at " + other + ", not this binary; leaving it.\n");
  EXPECT_NE(kept.out.find("Cleaned PATH block from: " + home.path() + "/.profile\n"), std::string::npos) << kept.out;
  EXPECT_TRUE(fs::is_symlink(link));

  auto check = boost::json::parse(cli({"install-cli", "--check"}).out).as_object();
  EXPECT_EQ(check["source"], "other");
  EXPECT_EQ(check["path"], other.c_str());
  EXPECT_EQ(check["version"], "9.9.9");
  // A link that works but leads to another binary does not count as installed.
  EXPECT_EQ(check["installed"], false);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases{{{"install-cli", "--check", "--uninstall"}, "--check and --uninstall are mutually exclusive\n"},
                          {{"install-cli", "--force"}, "Unknown flag: --force\n"}};
  for (auto& c : cases) {
    auto r = cli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace wendrift::e2e
