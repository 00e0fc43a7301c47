/*
 * Tests the packed archive from outside: its raw bytes, its listing and content as the tar, gzip
 * and cmp commands see them, and the errors for trees over a limit. makeSite builds the same tree
 * each time, with pinned times and with entries the walk must leave out, and saved puts the
 * archive in a file for those commands.
 */
#include "modules/tunnel/snapshot/archive/snapshot_archive.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/file_tree.hpp"
#include "support/raw_client.hpp"

namespace wendrift::tunnel::snapshot {
namespace {

using testing::runCommand;
using testing::setMtime;
using testing::TempDir;
using testing::writeFile;

// 205 bytes in all, more than the 100 bytes of a tar header's name field.
const std::string kLongName = std::string(60, 'd') + "/" + std::string(60, 'e') + "/" + std::string(80, 'f') + ".js";
const std::string kAccented = "caf\xc3\xa9.html";

void makeSite(const std::string& root) {
  writeFile(root + "/index.html", "<!doctype html><h1>hello</h1>");
  writeFile(root + "/assets/app.js", std::string(2000, 'x'));
  writeFile(root + "/" + kLongName, "long");
  writeFile(root + "/" + kAccented, "accent");
  // The hidden file, the empty folder and the link must not reach the archive.
  writeFile(root + "/.git/HEAD", "ref");
  std::filesystem::create_directories(root + "/empty");
  std::filesystem::create_symlink(root + "/index.html", root + "/alias.html");
  // Without pinned times, two trees made at different moments could differ in their headers.
  for (const char* f : {"/index.html", "/assets/app.js", "/caf\xc3\xa9.html"}) setMtime(root + f, 1700000000);
  setMtime(root + "/" + kLongName, 1700000123);
  // Mode 0700 on disk, while the archive is expected to say 0644.
  std::filesystem::permissions(root + "/assets/app.js", std::filesystem::perms::owner_all);
}

std::string saved(const TempDir& dir, const std::string& bytes) {
  std::string path = dir.file("out.tar.gz");
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(SnapshotArchive, EqualTreesGiveEqualBytes) {
  TempDir a, b;
  makeSite(a.path());
  makeSite(b.path());
  std::string first = packSnapshotArchive(a.path());
  EXPECT_EQ(first, packSnapshotArchive(a.path()));
  EXPECT_EQ(first, packSnapshotArchive(b.path()));  // another place, another inode, same archive

  // The gzip header: magic, deflate, no flags (no name, no comment), time 0, OS 255.
  ASSERT_GE(first.size(), 10u);
  EXPECT_EQ(first.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_EQ(first.substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(static_cast<unsigned char>(first[9]), 255);
}

TEST(SnapshotArchive, ListsRegularEntriesWithFixedModeOwnersAndWholeSecondTimes) {
  TempDir dir, out;
  makeSite(dir.path());
  std::string path = saved(out, packSnapshotArchive(dir.path()));

  // Time zone and locale are pinned, since tar prints local times and may escape the accented
  // name.
  auto listing = runCommand("TZ=UTC LC_ALL=C.UTF-8 tar --numeric-owner --full-time -tzvf " + path);
  ASSERT_EQ(listing.status, 0);
  // 1700000123 is 123 seconds after 22:13:20, hence 22:15:23 for the long name.
  EXPECT_EQ(listing.output,
            "-rw-r--r-- 0/0            2000 2023-11-14 22:13:20 assets/app.js\n"
            "-rw-r--r-- 0/0               6 2023-11-14 22:13:20 " + kAccented + "\n"
            "-rw-r--r-- 0/0               4 2023-11-14 22:15:23 " + kLongName + "\n"
            "-rw-r--r-- 0/0              29 2023-11-14 22:13:20 index.html\n")
      << listing.output;
}

TEST(SnapshotArchive, UnpacksToTheSameContentAndEndsWithTwoZeroBlocks) {
  TempDir dir, out;
  makeSite(dir.path());
  std::string path = saved(out, packSnapshotArchive(dir.path()));
  std::filesystem::create_directory(out.file("x"));
  ASSERT_EQ(runCommand("tar -xzf " + path + " -C " + out.file("x")).status, 0);
  for (const std::string& f : {std::string("index.html"), std::string("assets/app.js"), kLongName, kAccented})
    EXPECT_EQ(runCommand("cmp " + dir.file(f) + " " + out.file("x/" + f)).status, 0) << f;

  std::string tar = runCommand("gzip -dc " + path).output;
  ASSERT_GE(tar.size(), 1024u);
  EXPECT_EQ(tar.size() % 512, 0u);
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
  // The block before the marker belongs to index.html: its 29 bytes padded to 512, so not all
  // zero.
  EXPECT_NE(tar.substr(tar.size() - 1536, 512), std::string(512, '\0'));  // no padding past the marker
}

TEST(SnapshotArchive, RefusesAnArchiveOverTheLimitWithWholeMegabytes) {
  TempDir dir;
  std::mt19937 rng(7);
  // Random bytes hardly compress, so 1.5 MB of them gives an archive between the two limits used
  // below; the fixed seed repeats the same input.
  std::string noise(1536 * 1024, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  writeFile(dir.file("index.html"), noise);
  SnapshotLimits limits;
  limits.maxArchiveBytes = 1 << 20;
  try {
    packSnapshotArchive(dir.path(), limits);
    FAIL() << "packed";
  } catch (const std::exception& e) {
    // About 1.5 MB shifted right by 20 bits is 1, so size and limit read the same.
    EXPECT_EQ(std::string(e.what()), "Snapshot archive is too large (1 MB, max 1 MB)");
  }
  limits.maxArchiveBytes = 2 << 20;
  EXPECT_GT(packSnapshotArchive(dir.path(), limits).size(), 1u << 20);
}

TEST(SnapshotArchive, WalkLimitsStopPacking) {
  TempDir dir;
  writeFile(dir.file("a"), "1");
  writeFile(dir.file("b"), "2");
  SnapshotLimits limits;
  // a fits the limit and b breaks it, so the walk throws in the middle of packing.
  limits.maxFiles = 1;
  EXPECT_THROW(packSnapshotArchive(dir.path(), limits), std::exception);
}

}  // namespace
}  // namespace wendrift::tunnel::snapshot
