/*
 * Runs BodyFolder against real directories under a TempDir: one test checks counting and clearing
 * among nested folders and links, the other that a write in many pieces leaves the exact bytes.
 */
#include "modules/inspector/body_folder.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"

namespace wendrift::inspector {
namespace {

namespace fs = std::filesystem;

TEST(BodyFolder, ClearingRemovesEveryEntryAndFollowsNoLink) {
  wendrift::testing::TempDir home;
  fs::path dir = fs::path(home.path()) / "bodies";
  fs::path outside = fs::path(home.path()) / "outside";
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "keep.txt") << "kept";
  std::ofstream(outside / "sub" / "keep.txt") << "kept";

  BodyFolder folder(dir);
  folder.create();
  folder.write("a.body", "12345");
  std::ofstream(dir / "stray.tmp") << "123";
  fs::create_directories(dir / "nested" / "deeper");
  std::ofstream(dir / "nested" / "deeper" / "x.body") << "12";
  fs::create_symlink(outside / "keep.txt", dir / "file-link.body");
  fs::create_directory_symlink(outside / "sub", dir / "dir-link");

  // a.body, stray.tmp and the nested x.body count 5, 3 and 2 bytes; the two links add nothing.
  EXPECT_EQ(folder.usage(), 5 + 3 + 2);
  folder.removeAll();
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(folder.usage(), 0);
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "keep.txt"));
}

// More pieces than one write takes, empty ones among them, and a file
// written over that was longer.
TEST(BodyFolder, WritesPiecesInOrder) {
  wendrift::testing::TempDir home;
  BodyFolder folder(fs::path(home.path()) / "bodies");
  folder.create();
  std::vector<std::string> texts;
  std::string whole;
  for (int i = 0; i < 150; ++i) {
    // Each seventh piece from 0 on is empty, 22 of the 150. That leaves 128 to write, twice what
    // one writev is given.
    texts.push_back(i % 7 == 0 ? std::string()
                               : std::string(static_cast<std::size_t>(i), static_cast<char>('a' + i % 26)));
    whole += texts.back();
  }
  // The views point into texts, so they are made once it has stopped growing.
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  folder.write("a.body", std::string(whole.size() + 100, '#'));
  // The '#' file is written over without O_TRUNC, so a tail left uncut would show up in the
  // comparison.
  folder.write("a.body", pieces, static_cast<std::int64_t>(whole.size() + 100));
  EXPECT_EQ(folder.read("a.body"), whole);
}

}  // namespace
}  // namespace wendrift::inspector
