#include "modules/inspector/body_folder.hpp"

#include <filesystem>
#include <fstream>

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

  EXPECT_EQ(folder.usage(), 5 + 3 + 2);
  folder.removeAll();
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(folder.usage(), 0);
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "keep.txt"));
}

}  // namespace
}  // namespace wendrift::inspector
