/*
 * Runs SiteBuilder end to end on temporary apps, with the real npm in some tests and a scripted
 * manager in others. The fixture puts its own bin folder first in the search path, so a script
 * named npm or yarn there takes over from the installed one. Scripts leave traces in files, such
 * as their arguments or process ids, and the tests read these back to see what ran and what was
 * killed. Errors are compared by their full text, so a change of wording in the builder shows up
 * here.
 */
#include "modules/tunnel/snapshot/build/site_build.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/file_tree.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::tunnel::snapshot {
namespace {

using testing::eventually;
using testing::TempDir;
using testing::writeFile;

// A file that cannot be opened reads as empty, which processGone and the polling for process ids
// rely on.
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// An empty result means that fn did not throw; tail is then left as it was.
std::string errorOf(const std::function<void()>& fn, std::string* tail = nullptr) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (tail) *tail = buildLogOf(e);
    return e.what();
  }
  return "";
}

// Gone, or a zombie waiting for a parent that is not us.
bool processGone(const std::string& pid) {
  std::string stat = readAll("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  // The line has the form "12 (sh) Z 1", and the name in brackets may itself hold a bracket, so
  // the last one is used. Here it is at index 6 and the state letter at index 8.
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// Gives each test three folders of its own: the app, the scripted managers and npm's cache.
class SiteBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("npm_config_update_notifier", "false", 1);
    ::setenv("npm_config_cache", home_.file("npm-cache").c_str(), 1);
  }
  // A package manager of our own, first in the search path; it logs its arguments.
  void fakeManager(const std::string& name, const std::string& body) {
    std::string path = bin_.file(name);
    // The arguments are appended before the body runs, so a run that fails or gets killed is
    // recorded as well.
    writeFile(path, "#!/bin/sh\necho \"$*\" >> \"" + bin_.file("calls") + "\"\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  std::string calls() { return readAll(bin_.file("calls")); }
  SiteBuilder builder(std::chrono::nanoseconds limit = std::chrono::minutes(10)) {
    // The path is handed over as a fixed string, so no login shell is started. The real PATH at
    // its end lets npm and node be found when no script replaces them.
    std::string searchPath = bin_.path() + ":" + std::getenv("PATH");
    return SiteBuilder(Logger(), limit, [searchPath] { return searchPath; });
  }

  TempDir app_, bin_, home_;
};

TEST_F(SiteBuildTest, NpmRunsADependencyFreeBuildAndFreshOutputIsReused) {
  writeFile(app_.file("package.json"), R"({"name":"site","private":true,"scripts":{"build":"node build.js"}})");
  writeFile(app_.file("build.js"), R"(
    const fs = require("fs");
    fs.appendFileSync("runs", "x");  // a source file too: written before the output
    fs.mkdirSync("dist", { recursive: true });
    fs.writeFileSync("dist/index.html", "<h1>built</h1>");
  )");
  // There is no dist yet, so the candidate list is empty and the build has to run.
  EXPECT_EQ(builder().ensureManagedFolder(Context::background(), app_.path(), ""), app_.file("dist"));
  EXPECT_EQ(readAll(app_.file("dist/index.html")), "<h1>built</h1>");
  EXPECT_EQ(readAll(app_.file("runs")), "x");

  // Nothing changed since: dist is fresh and served without a build...
  EXPECT_EQ(builder().ensureManagedFolder(Context::background(), app_.path(), ""), app_.file("dist"));
  EXPECT_EQ(readAll(app_.file("runs")), "x");
  // ...unless a known output asks for a rebuild.
  EXPECT_EQ(builder().ensureManagedFolder(Context::background(), app_.path(), app_.file("dist")), app_.file("dist"));
  // The second "x" shows that build.js ran again although dist was fresh.
  EXPECT_EQ(readAll(app_.file("runs")), "xx");
}

TEST_F(SiteBuildTest, NpmBuildFailureReportsItsLogTail) {
  writeFile(app_.file("package.json"), R"({"scripts":{"build":"node fail.js"}})");
  // One line goes to standard output and one to standard error; both must turn up in the tail.
  writeFile(app_.file("fail.js"), "console.log('compiling 3 modules');\nconsole.error('src/app.js: unexpected token');\nprocess.exit(2);\n");
  std::string tail;
  std::string err = errorOf([&] { builder().ensureManagedFolder(Context::background(), app_.path(), ""); }, &tail);
  EXPECT_EQ(err, "Build failed: exit status 2");
  EXPECT_NE(tail.find("compiling 3 modules"), std::string::npos) << tail;
  EXPECT_NE(tail.find("src/app.js: unexpected token"), std::string::npos) << tail;

  std::string manual = errorOf([&] { builder().buildManualFolder(Context::background(), app_.path()); });
  // "Build failed: exit status 2" is 27 characters, and the two newlines before the log make 29.
  EXPECT_EQ(manual.substr(0, 29), "Build failed: exit status 2\n\n");
  EXPECT_NE(manual.find("src/app.js: unexpected token"), std::string::npos) << manual;
}

TEST_F(SiteBuildTest, CancellingKillsTheWholeProcessGroup) {
  // The build records the background sleep and its own shell, so two lines in pids mean that both
  // processes have started.
  writeFile(app_.file("package.json"),
            R"({"scripts":{"build":"sleep 300 & echo $! >> pids; echo $$ >> pids; sleep 300"}})");
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::string err;
  // The lambda copies ctx by name because C++17 does not let a lambda capture a structured binding
  // directly.
  std::thread run([&, ctx = ctx] { err = errorOf([&] { builder().ensureManagedFolder(ctx, app_.path(), ""); }); });
  bool started = eventually([&] {
    std::string pids = readAll(app_.file("pids"));
    return std::count(pids.begin(), pids.end(), '\n') == 2;
  }, std::chrono::seconds(60));
  // Cancel and join come before the assertion on started: leaving the test with a joinable thread
  // would terminate the program.
  cancel();
  run.join();
  ASSERT_TRUE(started);
  // The text comes from the context's own error, wrapped by ensureManagedFolder.
  EXPECT_EQ(err, "Build failed: context canceled");
  std::istringstream pids(readAll(app_.file("pids")));
  for (std::string pid; pids >> pid;)
    EXPECT_TRUE(eventually([&] { return processGone(pid); })) << "process " << pid << " survived";
}

TEST_F(SiteBuildTest, LimitKillsTheBuildAndSaysSo) {
  // The script leaves a second process in the background and notes its id, so the test can tell
  // whether the limit reaches more than the manager itself.
  fakeManager("npm", "sleep 300 &\necho $! > \"" + bin_.file("bg") + "\"\nsleep 300");
  writeFile(app_.file("package.json"), R"({"scripts":{"build":"x"}})");
  std::string err = errorOf([&] { builder(std::chrono::seconds(1)).ensureManagedFolder(Context::background(), app_.path(), ""); });
  EXPECT_EQ(err, "Build failed: Build timed out after 1s");
  std::string bg = readAll(bin_.file("bg"));
  ASSERT_FALSE(bg.empty());
  // Drops the newline that echo wrote, since the id becomes part of a /proc path.
  bg.pop_back();
  EXPECT_TRUE(eventually([&] { return processGone(bg); }));
}

TEST_F(SiteBuildTest, ViteAppsRetryOnceWithViteBuild) {
  // Each attempt prints its arguments and fails, which makes the two logs tell apart.
  fakeManager("npm", "echo \"attempt $*\"\nexit 1");
  writeFile(app_.file("package.json"), R"({"scripts":{"build":"vite build"},"devDependencies":{"vite":"5"}})");
  std::string tail;
  EXPECT_EQ(errorOf([&] { builder().ensureManagedFolder(Context::background(), app_.path(), ""); }, &tail),
            "Build failed: exit status 1");
  EXPECT_EQ(calls(), "run build\nexec vite build\n");
  EXPECT_EQ(tail, "attempt exec vite build");  // the retry's own log

  // The record is emptied so that the second half counts its own runs: without vite among the
  // dependencies there is no retry.
  writeFile(bin_.file("calls"), "");
  writeFile(app_.file("package.json"), R"({"scripts":{"build":"webpack"}})");
  errorOf([&] { builder().ensureManagedFolder(Context::background(), app_.path(), ""); });
  EXPECT_EQ(calls(), "run build\n");
}

TEST_F(SiteBuildTest, ManagerByLockFileAndTheBuildEnvironment) {
  // The script writes its PATH and working folder into the page, so the output itself shows the
  // environment the build had.
  fakeManager("yarn", "mkdir -p build && echo \"$PATH|$(pwd)\" > build/index.html");
  writeFile(app_.file("yarn.lock"), "");
  writeFile(app_.file("package.json"), R"({"scripts":{"build":"x"}})");
  EXPECT_EQ(builder().ensureManagedFolder(Context::background(), app_.path(), ""), app_.file("build"));
  EXPECT_EQ(calls(), "run build\n");
  // PATH arrives exactly as the builder's search path, and the working folder is the app's; the
  // last newline is from echo.
  EXPECT_EQ(readAll(app_.file("build/index.html")),
            bin_.path() + ":" + std::getenv("PATH") + "|" + app_.path() + "\n");

  // bun.lockb is checked before yarn.lock, so the manager is now bun, for which no script exists.
  writeFile(app_.file("bun.lockb"), "");
  SiteBuilder nowhere(Logger(), std::chrono::minutes(10), [] { return std::string("/nonexistent"); });
  // The value is copied before setenv, which may invalidate the pointer from getenv. PATH has to
  // change too, because the lookup falls back to it.
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", "/nonexistent", 1);
  // Passing the known output skips the reuse of a fresh folder, so the call gets as far as looking
  // for bun.
  std::string err = errorOf([&] { nowhere.ensureManagedFolder(Context::background(), app_.path(), app_.file("build")); });
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(err,
            "Build failed: Couldn't find bun to build the app. Build it yourself first (e.g. bun run build), then "
            "choose the output folder.");
}

TEST_F(SiteBuildTest, WhatABuildWithoutOutputIsTold) {
  // The manager succeeds but writes nothing, so cases with a build script go on to the search for
  // output.
  fakeManager("npm", "exit 0");
  struct Case {
    std::string packageJson, error;
  } cases[] = {
      {"", "No package.json in " + app_.path() + ". Choose a folder instead."},
      {R"({"scripts":{"build":1}})", "No package.json in " + app_.path() + ". Choose a folder instead."},
      {R"({"scripts":{"dev":"vite"}})", "No build script in package.json. Choose a folder instead."},
      {R"({"scripts":{"build":"x"},"dependencies":{"next":"14"}})",
       "This Next.js app built to a server bundle; Snapshot needs a static export (`output: 'export'`)"},
      {R"({"scripts":{"build":"x"},"dependencies":{"astro":"4"}})",
       "This Astro app produced no static output. Snapshot needs Astro's default static output, not a server or "
       "hybrid adapter."},
      {R"({"scripts":{"build":"x"}})",
       "Could not find the build output (no index.html was written). Choose a folder instead."},
  };
  for (const auto& c : cases) {
    // Removing the file first lets the case with empty text run without any package.json.
    std::remove(app_.file("package.json").c_str());
    if (!c.packageJson.empty()) writeFile(app_.file("package.json"), c.packageJson);
    EXPECT_EQ(errorOf([&] { builder().ensureManagedFolder(Context::background(), app_.path(), ""); }), c.error)
        << c.packageJson;
  }
  // An old dist that a build did not touch is still the answer, when it was a candidate.
  writeFile(app_.file("dist/index.html"), "old");
  // With this old time dist is not fresh, so the build runs, and the search for new output passes
  // it over too. It is returned from the candidate list made before the build.
  testing::setMtime(app_.file("dist/index.html"), 1000);
  EXPECT_EQ(builder().ensureManagedFolder(Context::background(), app_.path(), ""), app_.file("dist"));
}

}  // namespace
}  // namespace wendrift::tunnel::snapshot
