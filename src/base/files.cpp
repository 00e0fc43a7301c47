/*
 * Wraps POSIX file calls so that a failed one is thrown as an Error naming the call and the path.
 * Where something must be closed or removed first, errno is saved before that cleanup, which could
 * overwrite it.
 */
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/error.hpp"

namespace wendrift {

std::optional<std::string> readFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error::fromErrno("open", path, errno);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw Error::fromErrno("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<std::string> sortedDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw Error::fromErrno("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (auto* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on failure; only an errno cleared before the call
    // tells them apart.
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) throw Error::fromErrno("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw Error::fromErrno("readlink", "/proc/self/exe", errno);
  // readlink adds no terminating zero, so the length comes from n.
  return std::string(buf, static_cast<std::size_t>(n));
}

void rewriteFile(const std::string& path, const std::string& text) {
  char resolved[PATH_MAX];
  // Without resolving the link first, the rename below would replace the link itself.
  if (!::realpath(path.c_str(), resolved)) throw Error::fromErrno("realpath", path, errno);
  std::string target = resolved;
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) throw Error::fromErrno("stat", target, errno);
  // Same folder means same file system, which rename needs. "/etc/a.conf" gives the folder part
  // "/etc/", slash included.
  std::string tmp = target.substr(0, target.rfind('/') + 1) + ".wendrift-rewrite-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw Error::fromErrno("open", tmp, errno);
  // Always throws, so the write loop never adds a negative n.
  auto fail = [&](const char* op) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw Error::fromErrno(op, tmp, e);
  };
  // mkstemp creates the file as 0600. The mask drops the file type: 0100644 becomes 0644.
  if (::fchmod(fd, st.st_mode & 07777) != 0) fail("chmod");
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename makes it the file's content.
  if (::fsync(fd) != 0) fail("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw Error::fromErrno("close", tmp, e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw Error::fromErrno("rename", target, e);
  }
}

}  // namespace wendrift
