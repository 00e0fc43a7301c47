#include "configstore/atomic_write.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace wendrift::configstore {
namespace {

namespace fs = std::filesystem;

TEST(RemoveWriteTemporaries, RemovesOnlyFilesNamedLikeItsOwnTemporaries) {
  fs::path dir = fs::temp_directory_path() / ("wd-tmps-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / ".tmp-77");
  fs::create_directories(dir / "other");
  for (const char* name : {".tmp-1", ".tmp-0000000042", ".tmp-9999999999", ".tmp-12345678901", ".tmp-12a",
                           ".tmp-", "x.tmp-5", ".tmp-5.yml", "config.yml"})
    std::ofstream(dir / name) << "x";
  std::ofstream(dir / "other" / "keep") << "x";
  fs::create_symlink(dir / "other" / "keep", dir / ".tmp-8");
  // A real write leaves nothing that the clean-up would have to find.
  atomicWriteFile((dir / "written.yml").string(), "data");

  // Fresh ones may be another process's write under way.
  removeWriteTemporaries(dir.string());
  EXPECT_TRUE(fs::exists(dir / ".tmp-1"));
  removeWriteTemporaries(dir.string(), std::chrono::seconds(0));

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".tmp-77", "other", ".tmp-12345678901", ".tmp-12a", ".tmp-", "x.tmp-5",
                                         ".tmp-5.yml", "config.yml", ".tmp-8", "written.yml"}));
  EXPECT_TRUE(fs::exists(dir / "other" / "keep"));
  removeWriteTemporaries((dir / "missing").string());  // a folder that is not there is no error
  fs::remove_all(dir);
}

}  // namespace
}  // namespace wendrift::configstore
