// `wendrift update` against a fake HTTPS release server: the release check,
// the download, the archive kinds and the swap that keeps the old executable
// until the new one is in place.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes/backend/fake_backend.hpp"
#include "support/file_tree.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::Answer;

// Binary mode keeps the bytes exact, which archives need. A file that can't be opened reads as an
// empty string, not an error.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A stand-in release: a script that answers like a wendrift executable.
constexpr const char* kNewBinary = "#!/bin/sh\necho '{\"client\":\"9.0.0\"}'\n";

// Fixture giving each test its own home folder, fake backend and executable. Members are
// initialised in declaration order, so home must stay above exe, whose initialiser calls it.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.file(".wendrift"));
    std::ofstream(home.file(".wendrift/config.yml")) << "account-key: acct-update\n";
    // The hard link shares its inode with the built file, so fs::equivalent can later tell whether
    // exe was replaced. It also needs both paths on one file system; otherwise create_hard_link
    // throws and the test fails in SetUp.
    fs::create_directories(home.file("bin"));
    // The command replaces the executable it runs as: each test gets a link
    // of its own to the built one.
    fs::create_hard_link(WENDRIFT_BIN, exe);
    // HOME leads the command to the config written above. Both spellings of the proxy variable are
    // blank so that no proxy stands between the command and the server on 127.0.0.1.
    env = {{"HOME", home.path()},
           {"WENDRIFT_BACKEND_URL", backend.baseURL()},
           {"WENDRIFT_CA_FILE", backend.caFile()},
           {"HTTPS_PROXY", ""},
           {"https_proxy", ""}};
  }

  testing::RunResult update(const std::vector<std::string>& words = {}) {
    std::vector<std::string> argv{exe, "update"};
    argv.insert(argv.end(), words.begin(), words.end());
    return testing::runToEnd(argv, env, home.path(), std::chrono::seconds(60));
  }

  // A release whose archive the fake serves at path.
  void release(const std::string& path, const std::string& archive, const std::string& extra = "") {
    // The JSON is spliced together as text, so extra must start with its own comma:
    // `,"sha256":"00"` yields {"url":"...","name":"v9.0.0","sha256":"00"}.
    backend.on("GET", kCheckPath,
               Answer::json(200, R"({"url":")" + backend.baseURL() + path + R"(","name":"v9.0.0")" + extra + "}"));
    // The archive is read now and kept in the route, so it must already be packed; later changes
    // to the file are not served.
    backend.on("GET", path, Answer(200, read(archive)));
  }

  // A tar.gz or zip made of files under a folder, given as relative paths.
  std::string pack(const std::string& name, const std::map<std::string, std::string>& files, bool zip = false) {
    // Each archive name gets its own source folder, so several archives packed in one test don't
    // mix. Reusing a name would add to the earlier files.
    std::string dir = home.file("pack-" + name);
    for (auto& [rel, text] : files) {
      // A trailing slash asks for a directory, so a test can pack an empty one. Keys must not be
      // empty, since back() needs a character.
      if (rel.back() == '/')
        fs::create_directories(dir + "/" + rel);
      else
        testing::writeFile(dir + "/" + rel, text);
    }
    // The archive is written beside the packed folder, not inside it, so it can't end up
    // containing itself. The paths go into single quotes in the shell command, so a name must not
    // contain one.
    std::string out = home.file(name);
    std::string cmd = zip ? "cd '" + dir + "' && /usr/bin/python3 -c 'import os,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],\"w\")\nfor r,ds,fs in os.walk(\".\"):\n  for d in ds: z.write(os.path.join(r,d))\n  for f in fs: z.write(os.path.join(r,f))' '" + out + "'"
                          : "cd '" + dir + "' && tar czf '" + out + "' .";
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and can't be used in
    // a function that returns a string.
    EXPECT_EQ(testing::runCommand(cmd).status, 0) << cmd;
    return out;
  }

  // Nothing but the executable (and what the test put there) in its folder.
  std::vector<std::string> binFolder() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(home.file("bin"))) names.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before tests compare them.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Platform and version are part of the path. A client built as another version or for another
  // platform would ask elsewhere and get the fake's 404, so this changes together with the version
  // expected in the tests.
  static constexpr const char* kCheckPath = "/api/v1/update-cli/linux/amd64/1.3.1";
  testing::TempDir home;
  fakes::FakeBackend backend;
  std::string exe = home.file("bin/wendrift");
  std::map<std::string, std::string> env;
};

TEST_F(UpdateTest, CheckReportsWhatTheBackendAnswers) {
  backend.on("GET", kCheckPath, Answer(204, ""));
  // The unknown flag --other is passed on purpose: the check must still succeed.
  auto r = update({"--check", "--other"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Already up to date (v1.3.1).\n");
  auto asked = backend.requests("GET", kCheckPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer acct-update");
  EXPECT_NE(asked[0].header("User-Agent").find("cli"), std::string::npos) << asked[0].header("User-Agent");

  // Scripting the same route again replaces its answer. The spaces and newline around "oops" must
  // be gone from the reported error.
  backend.on("GET", kCheckPath, Answer(500, " oops \n"));
  r = update({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: unexpected response (HTTP 500): oops\n");

  backend.on("GET", kCheckPath, Answer::json(200, R"({"url":"https://x/a.tar.gz","name":"v9.0.0"})"));
  EXPECT_EQ(update({"--check"}).out, "Update available: v9.0.0\n\nRun 'wendrift update' to install.\n");
  backend.on("GET", kCheckPath,
             Answer::json(200, R"({"url":"https://x/a.tar.gz","name":"v9","notes":"Faster.","pub_date":"2026-12-01"})"));
  EXPECT_EQ(update({"--check"}).out,
            "Update available: v9\nRelease notes: Faster.\nPublished: 2026-12-01\n\nRun 'wendrift update' to install.\n");
  backend.on("GET", kCheckPath, Answer::json(200, R"({"url":5})"));
  // rfind(..., 0) == 0 is a prefix test; the JSON parser's own wording after it is left open.
  EXPECT_EQ(update({"--check"}).err.rfind("error: parsing update response: ", 0), 0u);
  EXPECT_EQ(binFolder(), std::vector<std::string>{"wendrift"});
}

TEST_F(UpdateTest, AFailedUpdateLeavesTheOldExecutableAndNoTemporaryFiles) {
  // Here "wendrift" exists only as a directory, which must not count as the binary.
  auto noBinary = pack("empty.tar.gz", {{"release/README", "read me"}, {"release/wendrift/", ""}});
  auto broken = pack("broken.tar.gz", {{"release/wendrift", "#!/bin/sh\nexit 3\n"}});
  auto good = pack("good.tar.gz", {{"release/wendrift", kNewBinary}});
  // Every case scripts the same check route, so the scripting is held back in a function and run
  // just before its update. Scripting them all up front would leave only the last answer.
  struct Case {
    std::function<void()> script;
    std::string err;
  };
  // The good.zip case serves tar.gz bytes under a .zip address, so it fails in the zip reader.
  // Each err is matched as a prefix, which leaves room for library-specific detail after "opening
  // zip: ".
  std::vector<Case> cases{
      {[&] { release("/r/empty.tar.gz", noBinary); },
       "error: extracting binary: binary \"wendrift\" not found in archive\n"},
      {[&] { release("/r/broken.tar.gz", broken); },
       "error: verifying new binary: it did not answer `version --json`\n"},
      {[&] { release("/r/good.tar.gz", good, R"(,"sha256":"00")"); },
       "error: download failed: the archive does not match the release's checksum\n"},
      {[&] { release("/r/good.zip", good); }, "error: extracting binary: opening zip: "},
      {[&] {
         backend.on("GET", kCheckPath, Answer::json(200, R"({"url":"http://127.0.0.1:1/a.tar.gz","name":"v9"})"));
       },
       "error: downloading update: refusing to fetch \"http://127.0.0.1:1/a.tar.gz\": only HTTPS addresses are "
       "followed\n"},
      {[&] { backend.on("GET", kCheckPath, Answer::json(200, R"({"url":")" + backend.baseURL() + R"(/missing","name":"v9"})")); },
       "error: download failed (HTTP 404)\n"},
  };
  for (auto& c : cases) {
    c.script();
    auto r = update();
    EXPECT_EQ(r.status, 1) << c.err;
    // The prefix "Updating to v9" fits both names used above, v9 and v9.0.0.
    EXPECT_EQ(r.out.rfind("Updating to v9", 0), 0u) << r.out;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(binFolder(), std::vector<std::string>{"wendrift"}) << c.err;
    EXPECT_TRUE(fs::equivalent(exe, WENDRIFT_BIN)) << "the old executable is still in place: " << c.err;
  }
  // at(0) throws if the archive was never requested, so the check can't pass without a download.
  // The fake demands a key only under /api/v1/, so /r/ paths work without one.
  EXPECT_TRUE(backend.requests("GET", "/r/good.tar.gz").at(0).header("Authorization").empty())
      << "the download never carries the account key";
}

TEST_F(UpdateTest, TheReleaseExecutableReplacesTheRunningOne) {
  // A stale backup is already in place, so the update must cope with it and also remove it; the
  // folder listing below would show it.
  std::ofstream(exe + ".old") << "left by an interrupted run";
  auto archive = pack("rel.tar.gz", {{"wendrift-9/", ""}, {"wendrift-9/wendrift", kNewBinary}});
  std::string digest = testing::runCommand("sha256sum '" + archive + "' | cut -c1-64").output;
  // Cuts the trailing newline, which would otherwise break the JSON string. If the output were
  // only newlines, npos + 1 wraps to 0 and the digest becomes empty.
  digest.erase(digest.find_last_not_of("\n") + 1);
  release("/r/rel.tar.gz", archive, R"(,"sha256":")" + digest + "\"");
  auto r = update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Updating to v9.0.0...\nUpdated to v9.0.0.\nRestart the daemon to apply: wendrift restart -d\n");
  EXPECT_EQ(read(exe), kNewBinary);
  // perms::all masks the result to the nine rwx bits, so special bits such as setuid don't affect
  // the comparison.
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(binFolder(), std::vector<std::string>{"wendrift"}) << "the backup and the temporary files are gone";
  EXPECT_TRUE(fs::exists(WENDRIFT_BIN)) << "the built executable itself is untouched";
}

TEST_F(UpdateTest, AZipReleaseIsReadByItsURL) {
  auto archive = pack("rel.zip", {{"dist/wendrift", kNewBinary}, {"dist/other", "x"}}, true);
  release("/r/rel.zip", archive);
  auto r = update();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read(exe), kNewBinary);
}

}  // namespace
}  // namespace wendrift::e2e
