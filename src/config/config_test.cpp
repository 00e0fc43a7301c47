/*
 * Runs the path, directory, version and sudo code against a temporary home directory. The fixture
 * points HOME at a fresh folder for each test, and its guards put the changed environment
 * variables back afterwards. The sudo cases depend on who runs them: without root the ids are
 * expected to be refused, and the ownership test is skipped.
 */
#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "sudo/sudo.hpp"

namespace wendrift::config {
namespace {

namespace fs = std::filesystem;

// Remembers a variable's value at construction and restores it on destruction. A variable that was
// unset is unset again rather than left as an empty string.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the fixture passes string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wendrift-config-XXXXXX";
    // mkdtemp fills in the X characters in place, which is why the template is a writable array.
    home = mkdtemp(tmpl);
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home); }
  // Members are built before SetUp runs, so the guards capture the values from before HOME is
  // replaced.
  EnvGuard homeGuard{"HOME"}, uidGuard{"SUDO_UID"}, gidGuard{"SUDO_GID"};
  std::string home;
};

TEST_F(ConfigTest, PathsUnderTheHomeDirectory) {
  for (bool dev : {false, true}) {
    Config c = make(dev);
    std::string d = home + (dev ? "/.wendrift-dev" : "/.wendrift");
    EXPECT_EQ(c.dataDir, d);
    EXPECT_EQ(c.socketPath, d + "/daemon.sock");
    EXPECT_EQ(c.projectsDir, d + "/projects");
    EXPECT_EQ(c.configFile, d + "/config.yml");
    EXPECT_EQ(c.certsDir, d + "/certs");
    EXPECT_EQ(c.pipeName, "");
    EXPECT_EQ(c.rpcAddress(), c.socketPath);
    EXPECT_EQ(c.devMode, dev);
  }
  unsetenv("HOME");
  EXPECT_THROW(make(false), Error);
  setenv("HOME", "", 1);
  EXPECT_THROW(make(false), Error);
}

TEST_F(ConfigTest, EnsureDirsCreatesAllThreeAndReportsTheFirstFailure) {
  Config c = make(false);
  c.ensureDirs();
  c.ensureDirs();  // existing directories are no failure
  for (auto& d : {c.dataDir, c.projectsDir, c.certsDir}) EXPECT_TRUE(fs::is_directory(d)) << d;

  // Puts a regular file where the data directory belongs, so mkdir meets an existing name that is
  // no directory.
  fs::remove_all(c.dataDir);
  { std::ofstream(c.dataDir) << "not a directory"; }
  try {
    c.ensureDirs();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "mkdir " + c.dataDir + ": not a directory");
  }
  // The data directory is made first, so its failure ends the call before the projects directory
  // is tried.
  EXPECT_FALSE(fs::exists(c.projectsDir));
}

TEST_F(ConfigTest, VersionInfo) {
  VersionInfo v("1.3.1", "standalone");
  EXPECT_EQ(v.desktopVersion(), "");
  v.setDesktopVersion("2.0");
  v.setDesktopVersion("2.1");
  EXPECT_EQ(v.desktopVersion(), "2.1");
  EXPECT_EQ(v.cliVersion(), "1.3.1");
  EXPECT_EQ(v.distribution(), "standalone");
}

TEST_F(ConfigTest, SudoIdsNeedRootAndBothNumbers) {
  struct Case {
    const char *uid, *gid;
    // The uid expected when running as root; -1 stands for no usable ids.
    long want;
  } cases[] = {{"1000", "1000", 1000}, {"+1000", "1000", 1000}, {"x", "1000", -1}, {"1000", nullptr, -1},
               {nullptr, "1000", -1},  {"", "", -1}};
  for (auto& c : cases) {
    // A null entry removes the variable, which is a different case from setting it to an empty
    // string.
    c.uid ? setenv("SUDO_UID", c.uid, 1) : unsetenv("SUDO_UID");
    c.gid ? setenv("SUDO_GID", c.gid, 1) : unsetenv("SUDO_GID");
    long want = ::getuid() == 0 ? c.want : -1;
    EXPECT_EQ(sudo::sudoIds().first, want) << (c.uid ? c.uid : "(unset)");
  }
}

TEST_F(ConfigTest, TreeHandBackNeverFollowsLinks) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  Config c = make(false);
  c.ensureDirs();
  // Lies beside the data directory, not in it, so only following the link could reach it.
  std::string outside = home + "/outside";
  { std::ofstream(outside) << "secret"; }
  { std::ofstream(c.projectsDir + "/p.yml") << "name: p"; }
  fs::create_symlink(outside, c.dataDir + "/planted");
  setenv("SUDO_UID", "4242", 1);
  setenv("SUDO_GID", "4343", 1);
  sudo::fixTreeOwnership(c.dataDir);
  struct stat st {};
  for (auto& p : {c.dataDir, c.projectsDir, c.certsDir, c.projectsDir + "/p.yml"}) {
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u) << p;
    EXPECT_EQ(st.st_gid, 4343u) << p;
  }
  ASSERT_EQ(::lstat((c.dataDir + "/planted").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);  // the link itself
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // its target stays
}

}  // namespace
}  // namespace wendrift::config
