// The command line as a user types it: global flags anywhere, help, usage
// errors, the terms check and the accept-terms command.

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::e2e {
namespace {

namespace fs = std::filesystem;

// Reads the whole expected text from the source tree. A file that cannot be opened gives an empty
// string and no error of its own, so a wrong name shows up as a mismatch with what the command
// printed.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(WENDRIFT_SOURCE_DIR) + "/src/cli/testdata/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Gives each test a home directory of its own and runs the real binary against it, so what a test
// finds on disk or at the socket comes from that test. cli() returns after the command has ended;
// a daemon it started in the background may still be running then.
class CommandLineTest : public ::testing::Test {
 protected:
  // A background daemon outlives the command that started it, so it has to be stopped here. gtest
  // calls TearDown before the fixture's members are destroyed, so the home directory and its
  // socket still exist at this point.
  void TearDown() override {
    if (fs::exists(data + "/daemon.sock")) cli({"stop"});
  }
  testing::RunResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), WENDRIFT_BIN);
    return testing::runToEnd(args, env, home.path());
  }
  std::string settings() {
    std::ifstream in(data + "/config.yml");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // Must stay the first member: data and env are initialised from its path, and members are built
  // in the order they are declared.
  testing::TempDir home;
  std::string data = home.path() + "/.wendrift";
  // The bus address names a socket that the fixture never creates, so the commands cannot reach
  // the machine's real system bus.
  std::map<std::string, std::string> env{{"HOME", home.path()},
                                         {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}};
};

// Help that was asked for goes to standard output with status 0, while a usage error leaves
// standard output empty and goes to standard error with status 1. Flags are set aside before the
// command is looked up: "-v" alone gives the same plain usage as no arguments, while "-H" is taken
// as a command and named as unknown.
TEST_F(CommandLineTest, UsageHelpAndUsageErrors) {
  const std::string usage = golden("usage.txt");
  const std::string tunnelUsage = "Usage: wendrift tunnel <ls | rm <url>>\n";
  const std::string listHint = "Specify what to list:\n  wendrift projects ls\n  wendrift services ls\n  wendrift tunnel ls\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, "", usage},
      {{"-h"}, 0, usage, ""},
      {{"--json", "--help"}, 0, usage, ""},
      {{"-v"}, 1, "", usage},
      // Help comes before the terms check, which would refuse here (no terminal).
      {{"http", "-h"}, 0, golden("help-http.txt"), ""},
      {{"-h", "mcp"}, 0, golden("help-mcp.txt"), ""},
      {{"snapshot", "--help"}, 0, golden("help-snapshot.txt"), ""},
      {{"access", "-h"}, 0, golden("help-access.txt"), ""},
      {{"comments", "-h"}, 0, golden("help-comments.txt"), ""},
      {{"install-cli", "-h", "--json"}, 0, golden("help-install-cli.txt"), ""},
      {{"-h", "nosuch"}, 1, "", usage},
      {{"nosuch"}, 1, "", "Unknown command: nosuch\n" + usage},
      {{"-H"}, 1, "", "Unknown command: -H\n" + usage},
      {{"--output=json", "version"}, 1, "", "Unknown command: --output=json\n" + usage},
      {{"tunnel"}, 1, "", tunnelUsage},
      {{"tunnel", "rm"}, 1, "", tunnelUsage},
      {{"tunnel", "nuke", "x"}, 1, "", tunnelUsage},
      {{"projects"}, 1, "", "Usage: wendrift projects <ls>\n"},
      {{"services", "rm"}, 1, "", "Usage: wendrift services <ls>\n"},
      {{"config"}, 1, "", "Usage: wendrift config <show|path>\n"},
      {{"config", "edit"}, 1, "", "Unknown config command: edit\n"},
      {{"ls"}, 1, "", listHint},
      {{"--json", "list", "projects"}, 1, "", listHint},
      // A command whose handler this version lacks says so and fails.
  };
  // Both streams are compared in full, so text on the wrong stream fails as well as wrong text.
  // The joined words tell which row failed.
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
}

// The output of "version" is the reference for the other spellings, so the test need not change
// when the version number does.
TEST_F(CommandLineTest, VersionAnswersToEachOfItsWords) {
  auto want = cli({"version"});
  EXPECT_EQ(want.status, 0);
  // rfind with position 0 can match only at the very start, so this is a "starts with" test: 0 on
  // a match, npos otherwise.
  EXPECT_EQ(want.out.rfind("wendrift ", 0), 0u) << want.out;
  for (auto* word : {"--version", "-V"}) {
    // The verbose flag is added to show that it neither changes the output nor hides the version
    // word.
    auto r = cli({word, "-v"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, want.out) << word;
  }
}

// Standard input is no terminal in these runs, so the user cannot be asked and the command has to
// refuse.
TEST_F(CommandLineTest, TermsAreCheckedBeforeTunnelsAndDaemonStarts) {
  const std::string notATTY =
      "Stdin is not a TTY. Run 'wendrift accept-terms' (or pass --accept-terms) before running this command.\n";
  // Covers the tunnel commands and both ways of starting a daemon, foreground and "-d". The last
  // row shows that the refusal stays plain text even with --json.
  for (auto args : std::vector<std::vector<std::string>>{{"http", "3000"}, {"https", "3000"}, {"tcp", "22"}, {"start"},
                                                          {"restart", "-d"}, {"start", "-d", "--json"}}) {
    auto r = cli(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, notATTY) << args[0];
  }
  // A refused command must leave no trace: neither settings nor a daemon.
  EXPECT_FALSE(fs::exists(data + "/config.yml"));
  EXPECT_FALSE(fs::exists(data + "/daemon.sock"));

  // An unreadable settings file stops the check before anything else.
  fs::create_directories(data);
  // The bracket opens a YAML list that is never closed, so the file cannot be parsed.
  std::ofstream(data + "/config.yml") << "terms-version: [\n";
  auto broken = cli({"start", "--accept-terms"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("error: ", 0), 0u) << broken.err;
  // Accepting the terms normally rewrites this file. When it could not be read it must stay byte
  // for byte as it was, or the user's other settings would be lost.
  EXPECT_EQ(settings(), "terms-version: [\n");
}

// Without a daemon the quick tunnel starts one; Ctrl+C while it waits for
// the public URL takes its project away again.
TEST_F(CommandLineTest, QuickTunnelStartsAnEphemeralDaemonAndCtrlCRemovesItsProject) {
  // Uses Process instead of cli() because the command has to be interrupted while it runs. The
  // port "+05432" is read as a number: the file name and the messages below show it as 5432.
  testing::Process quick({WENDRIFT_BIN, "--accept-terms", "tcp", "+05432"}, env, home.path());
  const std::string projects = data + "/projects";
  std::string file;
  ASSERT_TRUE(testing::eventually([&] {
    // Iterating over a directory that does not exist would throw, so it is checked first. The poll
    // also waits for the first output, which is examined below.
    if (quick.out().empty() || !fs::is_directory(projects)) return false;
    for (auto& e : fs::directory_iterator(projects)) file = e.path().string();
    return !file.empty();
  }, std::chrono::seconds(30))) << quick.err();
  // The part of the name after the port varies from run to run, so only the prefix is compared.
  EXPECT_EQ(fs::path(file).filename().string().rfind("_quick_tcp_5432_", 0), 0u) << file;
  // The mask keeps the nine read, write and execute bits, which must be exactly 0600: no access
  // for group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(quick.out().ends_with(".local → localhost:5432\n")) << quick.out();

  // Sent only once the project file is known to exist; otherwise its absence at the end would
  // prove nothing.
  quick.signal(SIGINT);
  ASSERT_EQ(quick.wait(std::chrono::seconds(20)), 0) << quick.err();
  EXPECT_EQ(quick.err(), "Starting daemon...\nConnecting tunnel to tcp://localhost:5432...\n\nShutting down...\n");
  // Checked once, without polling: the file must already be gone when the command has exited.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(CommandLineTest, AcceptingWithoutADaemonKeepsEveryOtherSetting) {
  fs::create_directories(data);
  // The outdated version sits between two other keys, one of them unknown to the program, so a
  // lost or reordered line would show.
  std::ofstream(data + "/config.yml") << "account-key: sk-keep\nterms-version: \"2020-01-01\"\nnot-ours: 7\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"accept-terms"}, "Terms accepted.\n"},
      {{"accept-terms", "--json"}, "{\n  \"terms_version\": \"2026-07-31\"\n}\n"},
      {{"--output", "json", "accept-terms"}, "{\n  \"terms_version\": \"2026-07-31\"\n}\n"},
      {{"--output", "text", "accept-terms"}, "Terms accepted.\n"},
  };
  // The rows run in order on the same file. The first one replaces the old version; the later ones
  // find the terms already accepted and must still answer in full and leave the file unchanged.
  for (const auto& c : cases) {
    auto r = cli(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(settings(), "account-key: sk-keep\nterms-version: \"2026-07-31\"\nnot-ours: 7\n");
  }
  // Accepting also creates the data folders, although no daemon has run yet.
  EXPECT_TRUE(fs::is_directory(data + "/projects"));
  EXPECT_TRUE(fs::is_directory(data + "/certs"));
}

TEST_F(CommandLineTest, TheRunningDaemonRecordsTheAcceptance) {
  auto first = cli({"start", "-d", "--accept-terms"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Daemon started\n");
  EXPECT_NE(settings().find("2026-07-31"), std::string::npos) << settings();

  // An older version on disk; the daemon, which owns the file, writes the
  // new one (and, writing its own record, drops the key it does not know).
  std::string old = settings();
  // Both dates are 10 characters long, so the replacement covers exactly the old value. If the
  // date were missing, find would give npos and replace would throw.
  old.replace(old.find("2026-07-31"), 10, "2020-01-01");
  // Rewrites the file behind the back of the running daemon, which still holds the settings it had
  // loaded before.
  std::ofstream(data + "/config.yml") << old << "not-ours: 7\n";
  auto again = cli({"--accept-terms", "restart", "-d"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Daemon restarted\n");
  EXPECT_NE(settings().find("terms-version: \"2026-07-31\""), std::string::npos) << settings();
  // This tells who wrote the file: without a daemon the command keeps unknown keys, as the test
  // above shows, so a missing key means that the daemon did the writing.
  EXPECT_EQ(settings().find("not-ours"), std::string::npos) << settings();
  EXPECT_EQ(cli({"stop"}).status, 0);
}

}  // namespace
}  // namespace wendrift::e2e
