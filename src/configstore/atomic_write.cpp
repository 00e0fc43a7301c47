/*
 * Replaces a file by writing a temporary one in the same directory, flushing it and renaming it
 * over the target. The temporary's name comes from createTemp, and isWriteTemporaryName recognises
 * the same pattern when removeWriteTemporaries clears leftovers. The two must change together, or
 * the clean-up misses files or takes others.
 */
#include "configstore/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <vector>

#include "base/error.hpp"
#include "configstore/yaml_codec.hpp"

namespace wendrift::configstore {

namespace {

// "a/b.yml" gives "a", "b.yml" gives "." and "/b.yml" gives "/". Staying in the target's directory
// matters because rename cannot cross file systems.
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::size_t kTempMaxDigits = 10;
// The remainder is at most 9999999999, which has ten digits, so no generated name exceeds the
// limit the clean-up accepts.
constexpr std::uint64_t kTempRange = 10000000000ULL;  // kTempMaxDigits digits

bool isWriteTemporaryName(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  auto digits = name.substr(kTempPrefix.size());
  if (digits.empty() || digits.size() > kTempMaxDigits) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int createTemp(const std::string& dir, std::string& name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = dir + "/" + std::string(kTempPrefix) + std::to_string(rng() % kTempRange);
    // O_EXCL makes the call fail with EEXIST on a name already taken, so another writer's file is
    // never opened; a new number is then tried.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) throw Error::fromErrno("open", name, errno);
  }
  throw Error::fromErrno("open", name, EEXIST);
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename already happened; the flush is best effort
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void atomicWriteFile(const std::string& path, std::string_view data) {
  std::string dir = dirOf(path);
  std::string tmp;
  int fd = createTemp(dir, tmp);
  // The error number is passed in because close and unlink may change errno.
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return Error::fromErrno(op, tmp, err);
  };
  // A write may take fewer bytes than asked: if 4 of 10 go out, the next round sends 6 from offset
  // 4.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw fail("write", err);
    }
    done += static_cast<size_t>(n);
  }
  // Flushing before the rename keeps a crash from leaving the new name on content that never
  // reached the device.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    throw fail("sync", err);
  }
  if (::close(fd) != 0) throw fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw Error::fromErrno("rename", tmp + " " + path, err);
  }
  syncDir(dir);
}

void removeWriteTemporaries(const std::string& dir, std::chrono::seconds olderThan) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d))
    if (isWriteTemporaryName(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  // With an age of 60 at time 1000 the limit is 940: a file changed at 940 is removed, one changed
  // at 941 stays.
  const std::time_t before = std::time(nullptr) - static_cast<std::time_t>(olderThan.count());
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with a matching name is not a regular
    // file and stays.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime <= before) ::unlink(path.c_str());
  }
}

void writeDaemonConfigFile(const std::string& path, const DaemonConfig& cfg) {
  atomicWriteFile(path, encodeDaemonConfigYAML(cfg));
}

void writeProjectFile(const std::string& path, const Project& project) {
  atomicWriteFile(path, encodeProjectYAML(project));
}

}  // namespace wendrift::configstore
