/*
 * Exercises the path lookup, the marker parsing and the login-shell query. The shell is played by
 * small scripts in a temporary folder, which SHELL points to while an EnvVar is in scope.
 * loginShellPath reads the environment when it is called, so the variables must be set first. The
 * later tests check what the child inherits: descriptors, input and user.
 */
#include "modules/tunnel/snapshot/build/search_path.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/file_tree.hpp"
#include "support/raw_client.hpp"

namespace wendrift::tunnel::snapshot {
namespace {

using testing::TempDir;
using testing::writeFile;

void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// Sets a variable for one scope, then restores the old value or unsets it if there was none. The
// name is kept as a bare pointer, so it must outlive the object; string literals do.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SearchPath, LookPathTakesTheFirstExecutableInAbsoluteEntries) {
  TempDir dir;
  writeScript(dir.file("a/tool"), "");
  ::chmod(dir.file("a/tool").c_str(), 0644);  // not executable
  std::filesystem::create_directories(dir.file("b/tool"));  // a folder
  writeScript(dir.file("c/tool"), "");
  writeScript(dir.file("d/tool"), "");
  // The walk passes a/tool (no execute bit), the empty entry and b/tool (a folder), then stops at
  // c/tool before it reaches d/tool.
  std::string path = dir.file("a") + "::" + dir.file("b") + ":" + dir.file("c") + ":" + dir.file("d");
  EXPECT_EQ(lookPathIn("tool", path), dir.file("c/tool"));
  EXPECT_EQ(lookPathIn("other", path), "");
  // A name with a slash comes back without any check that the file exists.
  EXPECT_EQ(lookPathIn("./tool", ""), "./tool");

  // A relative entry would let the working folder decide: it is skipped.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // d/tool exists under the working folder and is executable, so the empty result comes from the
  // relative entry alone.
  EXPECT_EQ(lookPathIn("tool", "d"), "");
  std::filesystem::current_path(cwd);
}

TEST(SearchPath, MarkersAreFoundInAnyOutput) {
  EXPECT_EQ(pathBetweenMarkers("welcome!\n__WD_PATH__ /a:/b \n__WD_END__trailer"), "/a:/b");
  EXPECT_EQ(pathBetweenMarkers("__WD_PATH____WD_END__"), "");
  EXPECT_EQ(pathBetweenMarkers("__WD_END__ __WD_PATH__/a"), "");
  EXPECT_EQ(pathBetweenMarkers("__WD_PATH__/a"), "");
  EXPECT_EQ(pathBetweenMarkers(""), "");
}

TEST(SearchPath, LoginShellRunsTheQueryAndItsPathComesFirst) {
  TempDir dir;
  // A login shell that greets first, then runs the command it was given.
  writeScript(dir.file("shell"), "[ \"$1\" = -ilc ] || exit 9\necho 'Welcome!'\nPATH=/from/login:/bin\nexec /bin/sh -c \"$2\"");
  EnvVar shell("SHELL", dir.file("shell"));
  EnvVar path("PATH", "/usr/bin:/bin");
  EXPECT_EQ(loginShellPath(), "/from/login:/bin");
  // The shell's "/from/login:/bin" and the daemon's "/usr/bin:/bin" are joined as they are; the
  // repeated /bin stays.
  EXPECT_EQ(resolveBuildPath(), "/from/login:/bin:/usr/bin:/bin");
}

TEST(SearchPath, SilentSlowOrMissingShellsGiveNone) {
  TempDir dir;
  writeScript(dir.file("silent"), "echo no markers here");
  writeScript(dir.file("slow"), "sleep 30\nexec /bin/sh -c \"$2\"");
  // The slow script sleeps for 30 seconds against a limit of 500 ms, and the empty string stands
  // for a SHELL with no value.
  for (const auto& s : {dir.file("silent"), dir.file("slow"), dir.file("missing"), std::string()}) {
    EnvVar shell("SHELL", s);
    EXPECT_EQ(loginShellPath(std::chrono::milliseconds(500)), "") << s;
  }
  EnvVar shell("SHELL", "");
  EnvVar path("PATH", "/usr/bin");
  // Without an answer from the shell there is no leading colon, just the daemon's PATH.
  EXPECT_EQ(resolveBuildPath(), "/usr/bin");
}

TEST(SearchPath, ShellLeavingAProcessBehindStillAnswers) {
  TempDir dir;
  // The background sleep keeps the output open; the answer must not wait for it.
  writeScript(dir.file("shell"), "sleep 20 &\nPATH=/left/behind\nexec /bin/sh -c \"$2\"");
  EnvVar shell("SHELL", dir.file("shell"));
  EXPECT_EQ(loginShellPath(std::chrono::seconds(60)), "/left/behind");
}

TEST(SearchPath, LoginShellGetsNoDescriptorsAndNoInput) {
  TempDir dir;
  // read succeeds if a line arrives, and the script then exits before printing markers. With no
  // input it goes on and lists its open descriptors by name.
  writeScript(dir.file("shell"),
              "read line && exit 3\nexec /bin/sh -c 'cd /proc/self/fd && set -- * && printf \"__WD_PATH__%s__WD_END__\" \"$*\"'");
  // No close-on-exec, and above the descriptor the listing itself takes.
  int opened = ::open("/dev/null", O_RDONLY);
  // F_DUPFD gives the lowest free descriptor from 10 up, and the copy does not carry the
  // close-on-exec flag.
  int leaked = ::fcntl(opened, F_DUPFD, 10);
  ::close(opened);
  ASSERT_GE(leaked, 10);
  EnvVar shell("SHELL", dir.file("shell"));
  std::string fds = loginShellPath();
  ::close(leaked);
  // 0-2, and the folder listing's own descriptor.
  EXPECT_EQ(fds.substr(0, 5), "0 1 2") << fds;
  // The added spaces make this a whole-word search, so 10 is not found inside 110.
  EXPECT_EQ((" " + fds + " ").find(" " + std::to_string(leaked) + " "), std::string::npos) << fds;
  // "0 1 2" is 5 characters; a space and one more digit make 7, which leaves room for a single
  // extra descriptor.
  EXPECT_LE(fds.size(), 7u) << fds;
}

TEST(SearchPath, UnderSudoTheShellRunsAsTheInvokingUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  // The folder is opened to others because the shell runs as user 65534 and has to reach the
  // script inside.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // The script ignores the query it is given and prints its user, group and HOME between the
  // markers instead.
  writeScript(dir.file("shell"), "printf '__WD_PATH__%s__WD_END__' \"$(id -u):$(id -g):$HOME\"");
  EnvVar shell("SHELL", dir.file("shell"));
  EnvVar uid("SUDO_UID", "65534"), gid("SUDO_GID", "65534");
  EXPECT_EQ(loginShellPath(), "65534:65534:/nonexistent");
}

}  // namespace
}  // namespace wendrift::tunnel::snapshot
