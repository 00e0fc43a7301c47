#include "modules/tunnel/snapshot/build/site_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "modules/tunnel/snapshot/build/package_json.hpp"
#include "support/file_tree.hpp"
#include "support/raw_client.hpp"

namespace wendrift::tunnel::snapshot {
namespace {

using testing::setMtime;
using testing::TempDir;
using testing::writeFile;

constexpr std::time_t kOld = 1700000000, kNew = 1700000500;
Time at(std::time_t s) { return Time(std::chrono::seconds(s)); }

void writeAt(const std::string& path, std::time_t mtime, const std::string& content = "x") {
  writeFile(path, content);
  setMtime(path, mtime);
}

TEST(SiteFiles, UnbuiltDevelopmentPages) {
  TempDir dir;
  struct Case {
    std::string html;
    bool unbuilt;
  } cases[] = {
      {R"(<script type="module" src="/src/main.tsx"></script>)", true},
      {R"(<SCRIPT SRC = '/src/main.ts'>)", true},
      {R"(<script defer data-x="1" src="./app.jsx">)", true},
      {R"(<script src="/entry.mts">)", true},
      {R"(<script src="/assets/index-3f2a.js"></script>)", false},
      {R"(<script datasrc="/src/main.tsx">)", false},
      {R"(<script>import "./a.ts"</script>)", false},
      {R"(<link href="/src/main.tsx">)", false},
  };
  for (const auto& c : cases) {
    writeFile(dir.file("index.html"), "<!doctype html>" + c.html);
    EXPECT_EQ(isUnbuiltSourceIndex(dir.file("index.html")), c.unbuilt) << c.html;
  }
  writeFile(dir.file("late.html"), std::string(1 << 20, ' ') + R"(<script src="/src/main.tsx">)");
  EXPECT_FALSE(isUnbuiltSourceIndex(dir.file("late.html")));  // past the first MiB
  EXPECT_FALSE(isUnbuiltSourceIndex(dir.file("missing.html")));
}

TEST(SiteFiles, ServableManualFolder) {
  TempDir dir;
  auto root = [&](const std::string& name) { return dir.file(name); };
  // Unbuilt own page with a built dist beside it: dist.
  writeFile(root("dev/index.html"), R"(<script type="module" src="/src/main.tsx"></script>)");
  writeFile(root("dev/dist/index.html"), "built");
  // Built own page and a dist: dist only with a package.json.
  writeFile(root("plain/index.html"), "built");
  writeFile(root("plain/dist/index.html"), "built");
  writeFile(root("app/index.html"), "built");
  writeFile(root("app/out/index.html"), "built");
  writeFile(root("app/package.json"), "{}");
  // Only candidates, in their order.
  writeFile(root("outs/out/index.html"), "x");
  writeFile(root("outs/build/index.html"), "x");
  std::filesystem::create_directories(root("outs/dist/index.html"));  // a folder, not a page
  writeFile(root("nothing/src/main.ts"), "");
  writeFile(root("devonly/index.html"), R"(<script src="/src/main.tsx">)");

  EXPECT_EQ(servableManualFolder(root("dev")), root("dev/dist"));
  EXPECT_EQ(servableManualFolder(root("plain")), root("plain"));
  EXPECT_EQ(servableManualFolder(root("app")), root("app/out"));
  EXPECT_EQ(outputCandidates(root("outs")), (std::vector<std::string>{root("outs/build"), root("outs/out")}));
  EXPECT_EQ(servableManualFolder(root("outs")), root("outs/build"));
  EXPECT_EQ(servableManualFolder(root("nothing")), std::nullopt);
  EXPECT_EQ(servableManualFolder(root("devonly")), std::nullopt);
}

TEST(SiteFiles, FreshOutputIgnoresItselfHiddenFoldersAndNodeModules) {
  TempDir dir;
  writeAt(dir.file("src/main.js"), kOld);
  writeAt(dir.file("dist/index.html"), kOld + 10);
  writeAt(dir.file("dist/assets/a.js"), kNew);
  writeAt(dir.file(".git/index"), kNew);
  writeAt(dir.file("node_modules/x/y.js"), kNew);
  writeAt(dir.file(".eslintcache"), kNew);
  EXPECT_TRUE(outputIsFresh(dir.path(), dir.file("dist")));
  EXPECT_TRUE(outputIsFresh(dir.path(), dir.file("src/../dist")));  // compared in absolute, normal form

  writeAt(dir.file("src/deep/er/main.js"), kNew);
  EXPECT_FALSE(outputIsFresh(dir.path(), dir.file("dist")));
  EXPECT_FALSE(outputIsFresh(dir.path(), dir.file("missing")));
  EXPECT_TRUE(anySourceNewerThan(dir.path(), "", at(kOld + 10)));
  EXPECT_FALSE(anySourceNewerThan(dir.path(), "", at(kNew)));  // strictly after
  EXPECT_FALSE(anySourceNewerThan(dir.path(), absolutePath(dir.path()), at(kOld)));
}

TEST(SiteFiles, DiscoverPrefersShallowThenRankedThenNewestOutput) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::time_t>> pages;
    std::string expected;  // relative to the root; "-" for none
  } cases[] = {
      {"shallower wins", {{"docs/dist/index.html", kNew}, {"dist/index.html", kNew}}, "dist"},
      {"ranked name wins", {{"public/index.html", kNew}, {"build/index.html", kNew}}, "build"},
      {"unranked after ranked", {{"site/index.html", kNew + 5}, {"public/index.html", kNew}}, "public"},
      {"newer of equals", {{"a/index.html", kNew}, {"b/index.html", kNew + 5}}, "b"},
      {"older than the start", {{"dist/index.html", kOld}}, "-"},
      {"hidden output entered", {{".output/public/index.html", kNew}}, ".output/public"},
      {"other hidden skipped", {{".cache/index.html", kNew}}, "-"},
      {"too deep", {{"a/b/c/index.html", kNew}}, "-"},
      {"two levels seen", {{"a/b/index.html", kNew}}, "a/b"},
      {"node_modules skipped", {{"node_modules/dist/index.html", kNew}}, "-"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [page, t] : c.pages) writeAt(dir.file(page), t);
    std::string found = discoverOutputDir(dir.path(), at(kNew - 100));
    EXPECT_EQ(found, c.expected == "-" ? "" : dir.file(c.expected)) << c.name;
  }
}

TEST(PackageJson, ManagerByLockFileAndShapes) {
  TempDir dir;
  EXPECT_EQ(detectPackageManager(dir.path()), "npm");
  writeFile(dir.file("yarn.lock"), "");
  EXPECT_EQ(detectPackageManager(dir.path()), "yarn");
  writeFile(dir.file("pnpm-lock.yaml"), "");
  EXPECT_EQ(detectPackageManager(dir.path()), "pnpm");
  writeFile(dir.file("bun.lockb"), "");
  EXPECT_EQ(detectPackageManager(dir.path()), "bun");

  PackageJson pkg = parsePackageJson(R"({"name":"x","scripts":{"build":"vite build"},"devDependencies":{"vite":"5"},
    "dependencies":null,"engines":{"node":20}})");
  EXPECT_TRUE(pkg.hasDep("vite"));
  EXPECT_FALSE(pkg.hasDep("next"));
  EXPECT_EQ(pkg.scripts.at("build"), "vite build");
  for (const char* bad : {R"({"scripts":{"build":1}})", R"({"dependencies":[]})", "[]", "{"})
    EXPECT_THROW(parsePackageJson(bad), std::exception) << bad;

  EXPECT_FALSE(hasBuildScript(dir.path()));
  writeFile(dir.file("package.json"), R"({"scripts":{"build":""}})");
  EXPECT_TRUE(hasBuildScript(dir.path()));
  writeFile(dir.file("package.json"), R"({"scripts":{"dev":"vite"}})");
  EXPECT_FALSE(hasBuildScript(dir.path()));

  EXPECT_EQ(serverFrameworkHint(parsePackageJson(R"({"dependencies":{"astro":"4","nuxt":"3"}})")).substr(0, 9),
            "This Nuxt");
  EXPECT_EQ(serverFrameworkHint(parsePackageJson(R"({"devDependencies":{"@react-router/dev":"7"}})")).substr(0, 10),
            "This Remix");
  EXPECT_EQ(serverFrameworkHint(parsePackageJson(R"({"dependencies":{"react":"18"}})")), "");
}

}  // namespace
}  // namespace wendrift::tunnel::snapshot
