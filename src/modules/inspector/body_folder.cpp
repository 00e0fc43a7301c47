/*
 * Keeps body files in one private directory, using POSIX calls for the files and std::filesystem
 * for walking. create() must have made the directory before write() or rename() can succeed, while
 * list(), usage() and removeAll() treat a directory they cannot open as empty. The object holds
 * nothing but the path, so each call looks at the disk afresh, and locking and size accounting are
 * up to the caller. write() and read() throw on failure; the removals ignore it.
 */
#include "modules/inspector/body_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "models/captured.hpp"

namespace wendrift::inspector {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResponsePrefix = "resp:";

// Owns one descriptor and closes it on scope exit, which covers the paths that throw. A negative
// value means there is nothing to close. Copying is barred because two owners would close the same
// number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor the caller is closing itself.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

BodyFolder::BodyFolder(fs::path dir) : dir_(std::move(dir)) {}

void BodyFolder::create() const {
  std::error_code ec;
  if (dir_.has_parent_path()) {
    fs::create_directories(dir_.parent_path(), ec);
    if (ec) throw Error::fromErrno("mkdir", dir_.parent_path().string(), ec.value());
  }
  // EEXIST is accepted for a folder made earlier, but it also comes for a file or link of that
  // name, so the type is checked next.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) throw Error::fromErrno("mkdir", dir_.string(), errno);
  struct stat st {};
  // lstat reports a link as a link, so even one that leads to a directory ends in ENOTDIR.
  if (::lstat(dir_.c_str(), &st) != 0) throw Error::fromErrno("mkdir", dir_.string(), errno);
  if (!S_ISDIR(st.st_mode)) throw Error::fromErrno("mkdir", dir_.string(), ENOTDIR);
  // mkdir leaves the mode of an existing folder alone, so one found at 0755, say, is narrowed
  // here.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir_.c_str(), 0700) != 0)
    throw Error::fromErrno("chmod", dir_.string(), errno);
}

std::vector<BodyFolder::Entry> BodyFolder::list() const {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::error_code sec;
    // symlink_status looks at the entry itself, so a link named x.body is skipped even when it
    // leads to a regular file.
    if (!hasSuffix(name, ".body") || it->symlink_status(sec).type() != fs::file_type::regular) continue;
    auto size = it->file_size(sec);
    out.push_back({std::move(name), sec ? 0 : static_cast<std::int64_t>(size)});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

void BodyFolder::removeAll() const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  if (ec) return;
  // Paths are gathered first because it is unspecified whether a directory iterator notices
  // entries deleted during its walk.
  std::vector<fs::path> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // remove_all deletes a link itself, never what it points to.
  for (auto& p : entries) fs::remove_all(p, ec);
}

void BodyFolder::remove(const std::string& name) const { ::unlink((dir_ / name).c_str()); }

std::int64_t BodyFolder::usage() const {
  std::int64_t total = 0;
  std::error_code ec;
  // By default this iterator does not descend into linked directories, and the type check below
  // leaves out linked files.
  fs::recursive_directory_iterator it(dir_, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
    auto size = it->file_size(sec);
    if (!sec) total += static_cast<std::int64_t>(size);
  }
  return total;
}

bool BodyFolder::rename(const std::string& from, const std::string& to) const {
  if (::rename((dir_ / from).c_str(), (dir_ / to).c_str()) == 0) return true;
  remove(from);
  return false;
}

void BodyFolder::write(const std::string& name, std::span<const std::string_view> pieces,
                       std::int64_t existingSize) const {
  auto path = dir_ / name;
  // Without O_TRUNC the new bytes go over the old ones from the start, and ftruncate cuts the tail
  // afterwards. O_CREAT is set either way, so a file that vanished since its size was noted is
  // made anew.
  int truncate = existingSize < 0 ? O_TRUNC : 0;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | truncate | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw Error::fromErrno("open", path.string(), errno);
  auto fail = [&](std::string_view op) {
    // close and unlink may change errno, so the cause is saved first.
    int err = errno;
    ::close(fd.release());
    ::unlink(path.c_str());
    return Error::fromErrno(op, path.string(), err);
  };
  // An older file of that name keeps its mode through O_TRUNC.
  if (::fchmod(fd.get(), 0600) != 0) throw fail("chmod");
  std::size_t total = 0;
  std::size_t next = 0;    // the first piece not yet wholly written
  std::size_t offset = 0;  // the bytes of pieces[next] already written
  while (next < pieces.size()) {
    std::array<iovec, 64> iov;
    int count = 0;
    // Up to 64 non-empty pieces go into one call. Only the first can be partly written already, so
    // only it is cut by offset.
    for (std::size_t i = next; i < pieces.size() && count < static_cast<int>(iov.size()); ++i) {
      std::string_view p = i == next ? pieces[i].substr(offset) : pieces[i];
      if (p.empty()) continue;
      iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    // Nothing but empty pieces is left.
    if (count == 0) break;
    ssize_t n = ::writev(fd.get(), iov.data(), count);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail("write");
    }
    total += static_cast<std::size_t>(n);
    // Past the pieces the write took whole.
    for (auto left = static_cast<std::size_t>(n); next < pieces.size();) {
      // With pieces of 3, 0 and 5 bytes and n = 4, the first leaves 1, the empty one is passed,
      // and the third gets offset 1, so the next round resumes at its second byte.
      std::size_t rest = pieces[next].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++next;
      offset = 0;
    }
  }
  // 300 new bytes over an old file of 500 would otherwise leave 200 stale ones at the end.
  if (existingSize > static_cast<std::int64_t>(total) && ::ftruncate(fd.get(), static_cast<off_t>(total)) != 0)
    throw fail("truncate");
  // Closed by hand because close can report a late write error, which the destructor would lose.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw Error::fromErrno("close", path.string(), err);
  }
}

std::optional<std::string> BodyFolder::read(const std::string& name) const {
  auto path = dir_ / name;
  // A link of that name makes open fail with something other than ENOENT, so it throws instead of
  // passing for a missing file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error::fromErrno("open", path.string(), errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::fromErrno("read", path.string(), errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> BodyFolder::fileName(std::string_view key) {
  std::string prefix;
  // "resp:ab12" gives "resp_ab12.body" if ab12 passes as a request id. Just one prefix is taken
  // off, and the check runs on what remains.
  if (hasPrefix(key, kResponsePrefix)) {
    key.remove_prefix(kResponsePrefix.size());
    prefix = "resp_";
  }
  if (!models::isValidRequestId(key)) return std::nullopt;
  return prefix + std::string(key) + ".body";
}

}  // namespace wendrift::inspector
