/*
 * Packs a site folder into a gzip-compressed tar held in one string. The walk hands each file it
 * takes to TarWriter::add, which opens it, writes a header and copies the content; libarchive
 * passes the tar bytes through writeToGzip into the GzipBuffer. Size and time in the header come
 * from the walk, not from the opened file. The tar must be closed before the gzip stream is
 * finished, because closing still emits the end marker.
 */
#include "modules/tunnel/snapshot/archive/snapshot_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/error.hpp"
#include "modules/tunnel/snapshot/archive/gzip_buffer.hpp"

namespace wendrift::tunnel::snapshot {

namespace {

// Exceptions must not pass through libarchive's C frames, so a failure becomes -1, which
// libarchive treats as a failed write.
la_ssize_t writeToGzip(struct archive*, void* gzip, const void* buf, size_t n) {
  try {
    static_cast<GzipBuffer*>(gzip)->write({static_cast<const char*>(buf), n});
    return static_cast<la_ssize_t>(n);
  } catch (...) {
    return -1;
  }
}

class FileHandle {
 public:
  // O_NOFOLLOW makes the open fail if a symbolic link has taken the file's place since the walk
  // saw it.
  explicit FileHandle(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
    if (fd_ < 0) throw Error::fromErrno("open", path, errno);
  }
  ~FileHandle() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Names are UTF-8 on disk; libarchive converts from the thread's locale,
// which in a daemon is often plain ASCII.
class Utf8Names {
 public:
  Utf8Names() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
    // Applies to this thread only. If the locale could not be made, the thread keeps the one it
    // has.
    if (utf8_) previous_ = ::uselocale(utf8_);
  }
  ~Utf8Names() {
    if (!utf8_) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

class TarWriter {
 public:
  explicit TarWriter(GzipBuffer& gzip) : a_(archive_write_new()), entry_(archive_entry_new()) {
    if (!a_ || !entry_) throw Error("tar: out of memory");
    check(archive_write_set_format_pax_restricted(a_));
    check(archive_write_add_filter_none(a_));
    // No blocking: the stream ends right after the two zero blocks.
    check(archive_write_set_bytes_per_block(a_, 0));
    check(archive_write_open2(a_, &gzip, nullptr, writeToGzip, nullptr, nullptr));
  }
  ~TarWriter() {
    archive_entry_free(entry_);
    archive_write_free(a_);
  }

  void add(const std::string& rel, const SnapshotFileInfo& info, const std::string& full) {
    FileHandle file(full);
    struct stat st {};
    // Asks the open descriptor, so the type checked is that of the very file read below.
    if (::fstat(file.fd(), &st) != 0) throw Error::fromErrno("stat", full, errno);
    if (!S_ISREG(st.st_mode)) throw errorf("{}: not a regular file", full);

    archive_entry_clear(entry_);
    archive_entry_copy_pathname(entry_, rel.c_str());
    archive_entry_set_filetype(entry_, AE_IFREG);
    archive_entry_set_perm(entry_, 0644);
    archive_entry_set_uid(entry_, 0);
    archive_entry_set_gid(entry_, 0);
    archive_entry_set_size(entry_, static_cast<la_int64_t>(info.size));
    archive_entry_set_mtime(entry_, info.mtimeSeconds, 0);
    // A warning: a name that is not UTF-8 went out as raw bytes.
    if (archive_write_header(a_, entry_) < ARCHIVE_WARN) fail();
    copy(file.fd(), full, info.size);
    check(archive_write_finish_entry(a_));
  }

  void close() { check(archive_write_close(a_)); }

 private:
  // Exactly `size` bytes, so a file that changes while it is read cannot
  // push the archive past what the walk counted.
  void copy(int fd, const std::string& full, std::uint64_t size) {
    char buf[65536];
    std::uint64_t copied = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error::fromErrno("read", full, errno);
      }
      if (n == 0) break;
      // With a size of 10 and a file grown to 12, a first read of 12 bytes fails here before any
      // of it is written.
      if (copied + static_cast<std::uint64_t>(n) > size) throw errorf("archive/tar: write too long: {}", full);
      if (archive_write_data(a_, buf, static_cast<size_t>(n)) != n) fail();
      copied += static_cast<std::uint64_t>(n);
    }
    if (copied != size) throw errorf("archive/tar: missed writing {} bytes: {}", size - copied, full);
  }

  void check(int rc) {
    if (rc < ARCHIVE_OK) fail();
  }
  [[noreturn]] void fail() {
    const char* msg = archive_error_string(a_);
    throw Error(std::string("tar: ") + (msg ? msg : "write failed"));
  }

  struct archive* a_;
  struct archive_entry* entry_;
};

}  // namespace

std::string packSnapshotArchive(const std::string& folder, const SnapshotLimits& limits) {
  // Declared outside the block, since TarWriter's destructor can still write to it through
  // libarchive.
  GzipBuffer gzip;
  {
    Utf8Names names;
    TarWriter tar(gzip);
    walkSnapshotFolder(
        folder, [&](const std::string& rel, const SnapshotFileInfo& info, const std::string& full) {
          tar.add(rel, info, full);
        },
        limits);
    // Closed here because close reports errors by throwing, while the destructor ignores the
    // result of archive_write_free.
    tar.close();
  }
  gzip.finish();
  std::uint64_t size = gzip.bytes().size();
  // Checked on the finished bytes, so the whole archive is in memory before it can be refused.
  if (size > limits.maxArchiveBytes)
    throw errorf("Snapshot archive is too large ({} MB, max {} MB)", size >> 20, limits.maxArchiveBytes >> 20);
  return gzip.take();
}

}  // namespace wendrift::tunnel::snapshot
