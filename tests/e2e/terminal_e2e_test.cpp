// The client on a real terminal (tmux): the terms prompts and their answers,
// and colour only on the streams that are terminals.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/terminal.hpp"

namespace wendrift::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the real client in a terminal with a home directory of its own, so each test starts without
// recorded terms. Tests type answers, then check the screen, the exit status and the settings
// file.
class TerminalTest : public ::testing::Test {
 protected:
  // Some tests leave a background daemon running. It is stopped here, while the home directory and
  // environment still exist; a test that started none has no socket and skips this.
  void TearDown() override {
    if (fs::exists(data + "/daemon.sock")) testing::runToEnd({WENDRIFT_BIN, "stop"}, env, home.path());
  }
  // A missing file reads as an empty string.
  std::string settings() {
    std::ifstream in(data + "/config.yml");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The client binary with its arguments, quoted for the shell.
  std::string wendrift(const std::string& args) { return std::string("'") + WENDRIFT_BIN + "' " + args; }

  // The order of these members matters: the later ones are built from home, and the terminal from
  // env as well.
  testing::TempDir home;
  std::string data = home.path() + "/.wendrift";
  std::map<std::string, std::string> env{{"HOME", home.path()},
                                         {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}};
  testing::Terminal term{home.path(), env};
};

TEST_F(TerminalTest, WelcomePromptRefusedByNoOrAnEmptyAnswer) {
  // An explicit no, a bare Enter and an unknown word must all count as refusal, as the capital N
  // in the prompt promises.
  for (std::string answer : {"N", "", "later"}) {
    auto w = term.run(wendrift("start -d"));
    ASSERT_TRUE(term.waitFor(w, "Accept Terms? [y/N]:")) << term.screen(w);
    std::string screen = term.screen(w);
    EXPECT_NE(screen.find("Welcome to Wendrift.\nTerms:   https://"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\nPrivacy: https://"), std::string::npos) << screen;
    term.type(w, answer);
    EXPECT_EQ(term.exitStatus(w), 1) << answer;
    EXPECT_NE(term.screen(w).find("Cannot use Wendrift without accepting the Terms."), std::string::npos);
    // Nothing may be written on refusal. This is also what lets the next round meet the first-time
    // prompt again.
    EXPECT_FALSE(fs::exists(data + "/config.yml")) << answer;
  }
}

TEST_F(TerminalTest, YesRecordsTheTermsAndTheCommandGoesOn) {
  // The prompt is on standard error, so standard output stays the command's.
  auto w = term.run(wendrift("start -d --json > " + home.file("out.txt")));
  // Standard output goes to a file here, so a prompt written there would never reach the screen.
  ASSERT_TRUE(term.waitFor(w, "Accept Terms? [y/N]:")) << term.screen(w);
  term.type(w, "y");
  EXPECT_EQ(term.exitStatus(w), 0) << term.screen(w);
  EXPECT_NE(settings().find("terms-version: \"2026-07-31\""), std::string::npos) << settings();
  std::ifstream out(home.file("out.txt"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(out)), {}), "Daemon started\n");

  // Accepted once, no prompt again.
  auto again = term.run(wendrift("restart -d"));
  EXPECT_EQ(term.exitStatus(again), 0) << term.screen(again);
  // "Accept" occurs in both the first-time and the update prompt, so this rules out either.
  EXPECT_EQ(term.screen(again).find("Accept"), std::string::npos);
}

TEST_F(TerminalTest, AnOlderAcceptanceGetsTheUpdatePrompt) {
  fs::create_directories(data);
  // An older version and a key the client does not know, to see what happens to each.
  std::ofstream(data + "/config.yml") << "terms-version: \"2020-01-01\"\nnot-ours: 7\n";
  // A port the command refuses right after the check: no daemon rewrites the file.
  auto w = term.run(wendrift("http 0"));
  ASSERT_TRUE(term.waitFor(w, "Accept? [y/N]:")) << term.screen(w);
  EXPECT_NE(term.screen(w).find("Wendrift's Terms have been updated. View at https://"), std::string::npos);
  EXPECT_EQ(term.screen(w).find("Welcome"), std::string::npos);
  // Spaces and case around the answer are ignored, so this counts as yes.
  term.type(w, " YES ");
  // The status is 1 because of the port, not the terms: the port message shows that the command
  // went on after the answer.
  EXPECT_EQ(term.exitStatus(w), 1);
  EXPECT_NE(term.screen(w).find("Invalid port: 0 (must be 1-65535)"), std::string::npos) << term.screen(w);
  // The whole file is compared: only the version is replaced, and the unknown key survives.
  EXPECT_EQ(settings(), "terms-version: \"2026-07-31\"\nnot-ours: 7\n");
}

TEST_F(TerminalTest, EachStreamIsColouredOnlyWhenItIsATerminal) {
  // The standard terminal codes for red and green text.
  const std::string red = "\x1b[31m", green = "\x1b[32m";
  // A bad comments flag fails through the red error line on standard error;
  // "accept-terms" confirms in green on standard output.
  struct Case {
    // A plain pipe takes only standard output, so the error stays red; with 2>&1 both streams
    // enter the pipe and the colour goes. NO_COLOR, TERM=dumb and --json each turn it off on a
    // real terminal too.
    std::string command;
    bool wantRed, wantGreen;
  } cases[] = {
      {wendrift("comments ls x --version 0"), true, false},
      {wendrift("comments ls x --version 0 | cat"), true, false},
      {wendrift("comments ls x --version 0 2>&1 | cat"), false, false},
      {"NO_COLOR=1 " + wendrift("comments ls x --version 0"), false, false},
      {"TERM=dumb " + wendrift("comments ls x --version 0"), false, false},
      {wendrift("comments ls x --version 0 --json"), false, false},
      {wendrift("accept-terms"), false, true},
      {wendrift("accept-terms 2>/dev/null"), false, true},
      {wendrift("accept-terms | cat"), false, false},
  };
  for (const auto& c : cases) {
    auto w = term.run(c.command);
    // Only waits for the end. The status is not compared, since some rows fail by design and a
    // piped one reports the status of cat.
    term.exitStatus(w);
    std::string screen = term.screen(w);
    EXPECT_EQ(screen.find(red) != std::string::npos, c.wantRed) << c.command << "\n" << screen;
    EXPECT_EQ(screen.find(green) != std::string::npos, c.wantGreen) << c.command << "\n" << screen;
    // Without this, a row that expects no colour would also pass if the command had printed
    // nothing.
    EXPECT_TRUE(screen.find("error: ") != std::string::npos || screen.find("Terms accepted.") != std::string::npos)
        << c.command << "\n" << screen;
  }
}

}  // namespace
}  // namespace wendrift::e2e
