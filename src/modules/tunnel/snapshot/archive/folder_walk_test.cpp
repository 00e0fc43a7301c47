/*
 * Tests the folder walk and the site check on real temporary trees, so links, pipes and file sizes
 * come from the file system itself. walked gathers the visited paths in order, and errorOf turns a
 * thrown exception into its text; the tests compare these with exact lists and messages. The
 * limits are tried at their edge: the full amount passes, and one more file or byte fails.
 */
#include "modules/tunnel/snapshot/archive/folder_walk.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "support/file_tree.hpp"
#include "support/raw_client.hpp"

namespace wendrift::tunnel::snapshot {
namespace {

using testing::TempDir;
using testing::writeFile;

// Returns the relative paths in the order visited, and checks on the way that each full path is
// the folder, a slash and the relative path.
std::vector<std::string> walked(const std::string& folder) {
  std::vector<std::string> paths;
  walkSnapshotFolder(folder, [&](const std::string& rel, const SnapshotFileInfo&, const std::string& full) {
    EXPECT_EQ(full, folder + "/" + rel);
    paths.push_back(rel);
  });
  return paths;
}

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(FolderWalk, TakesRegularFilesInByteOrderAndLeavesOutHiddenLinksAndNodeModules) {
  TempDir dir;
  writeFile(dir.file("index.html"), "<h1>hi</h1>");
  writeFile(dir.file("a.txt"), "12345");
  writeFile(dir.file("a/b.txt"), "1");
  writeFile(dir.file("B.txt"), "");
  writeFile(dir.file(".env"), "secret");
  writeFile(dir.file(".git/config"), "x");
  writeFile(dir.file("node_modules/lib/index.js"), "x");
  // Only a folder of this name is left out, so a regular file called node_modules stays in the
  // list.
  writeFile(dir.file("assets/node_modules"), "a file, not a folder");
  writeFile(dir.file("assets/.hidden/x.css"), "x");
  std::filesystem::create_directories(dir.file("empty/deeper"));
  std::filesystem::create_symlink(dir.file("a.txt"), dir.file("link.txt"));
  std::filesystem::create_directory_symlink(dir.file("a"), dir.file("linkdir"));
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0644), 0);

  // Names are compared within one folder, not as whole paths: folder a sorts before a.txt, so
  // a/b.txt comes first. As whole paths a.txt would lead, because '.' (0x2e) is below '/' (0x2f).
  // Upper case B (0x42) sorts before lower case a (0x61).
  EXPECT_EQ(walked(dir.path()),
            (std::vector<std::string>{"B.txt", "a/b.txt", "a.txt", "assets/node_modules", "index.html"}));
  FolderTotals t = walkSnapshotFolder(dir.path());
  EXPECT_EQ(t.fileCount, 5);
  EXPECT_EQ(t.totalBytes, 11u + 5 + 1 + 0 + 20);
}

TEST(FolderWalk, FileCountLimitAllowsExactlyTheLimit) {
  TempDir dir;
  for (int i = 0; i < 5000; ++i) writeFile(dir.file("f" + std::to_string(i)), "");
  EXPECT_EQ(walkSnapshotFolder(dir.path()).fileCount, 5000);
  // The name sorts after the f names, so the walk reaches it last, with 5000 files already handed
  // on.
  writeFile(dir.file("one-more"), "");
  int visited = 0;
  std::string err = errorOf([&] {
    walkSnapshotFolder(dir.path(), [&](const std::string&, const SnapshotFileInfo&, const std::string&) { ++visited; });
  });
  EXPECT_EQ(err, "Folder has too many files (over 5000)");
  EXPECT_EQ(visited, 5000);  // the failing file is never handed on
}

TEST(FolderWalk, TotalSizeLimitCountsBytesNotBlocks) {
  TempDir dir;
  // Sparse files: the walk reads sizes only, so this costs no disk.
  writeFile(dir.file("a"), "");
  writeFile(dir.file("b"), "");
  ASSERT_EQ(::truncate(dir.file("a").c_str(), 100ll << 20), 0);
  EXPECT_EQ(walkSnapshotFolder(dir.path()).totalBytes, 100ull << 20);
  // 104857600 bytes just passed; this one byte makes the total 104857601 and trips the limit.
  ASSERT_EQ(::truncate(dir.file("b").c_str(), 1), 0);
  EXPECT_EQ(errorOf([&] { walkSnapshotFolder(dir.path()); }), "Folder is too large (over 100 MB uncompressed)");
}

TEST(FolderWalk, UnreadableFolderAndVisitorErrorsEndTheWalk) {
  TempDir dir;
  writeFile(dir.file("a"), "");
  writeFile(dir.file("z"), "");
  EXPECT_EQ(errorOf([&] {
              walkSnapshotFolder(dir.path(), [](const std::string& rel, const SnapshotFileInfo&, const std::string&) {
                // a sorts before z, so a throw here must keep z from being visited.
                if (rel == "a") throw Error("stop here");
                ADD_FAILURE() << "visited after the error";
              });
            }),
            "stop here");
  EXPECT_EQ(errorOf([&] { walkSnapshotFolder(dir.file("missing")); }),
            "open " + dir.file("missing") + ": no such file or directory");
}

TEST(FolderWalk, ValidateNeedsAFolderWithARegularTopLevelIndex) {
  TempDir dir;
  writeFile(dir.file("file"), "");
  writeFile(dir.file("linked/real.html"), "x");
  // The link leads to a regular file, yet the check refuses it: index.html itself has to be
  // regular.
  std::filesystem::create_symlink("real.html", dir.file("linked/index.html"));
  std::filesystem::create_directories(dir.file("indexdir/index.html"));
  writeFile(dir.file("nested/sub/index.html"), "x");
  const std::string noSite =
      ". Build your app first, then choose the project or output folder.";
  struct Case {
    std::string folder, error;
  } cases[] = {
      {dir.file("missing"), "Snapshot folder is not a directory: " + dir.file("missing")},
      {dir.file("file"), "Snapshot folder is not a directory: " + dir.file("file")},
      {dir.file("linked"), "No built site (index.html) found in " + dir.file("linked") + noSite},
      {dir.file("indexdir"), "No built site (index.html) found in " + dir.file("indexdir") + noSite},
      {dir.file("nested"), "No built site (index.html) found in " + dir.file("nested") + noSite},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { validateSnapshotFolder(c.folder); }), c.error) << c.folder;

  writeFile(dir.file("site/index.html"), "abc");
  // Hidden, so its 4 bytes stay out of the total, which is the 3 bytes of abc.
  writeFile(dir.file("site/.DS_Store"), "junk");
  FolderTotals t = validateSnapshotFolder(dir.file("site"));
  EXPECT_EQ(t.fileCount, 1);
  EXPECT_EQ(t.totalBytes, 3u);
}

}  // namespace
}  // namespace wendrift::tunnel::snapshot
