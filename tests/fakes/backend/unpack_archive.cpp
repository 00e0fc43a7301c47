/*
 * Reads a gzip'd tar held in memory through libarchive and returns its files as a map, throwing on
 * the first header or data error instead of returning a partial result.
 */
#include "fakes/backend/unpack_archive.hpp"

#include <memory>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>

namespace wendrift::fakes {

std::map<std::string, std::string> unpackSnapshotArchive(const std::string& targz) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), targz.data(), targz.size()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  std::map<std::string, std::string> files;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings count as failures too, since anything but ARCHIVE_OK throws.
    if (rc != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    if (archive_entry_filetype(entry) != AE_IFREG)
      throw std::runtime_error(std::string("not a regular file: ") + archive_entry_pathname(entry));
    std::string body;
    char buf[8192];
    for (;;) {
      // Zero marks the end of this member's data, so an empty file yields an empty body.
      auto n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) throw std::runtime_error(archive_error_string(a.get()));
      if (n == 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    // A path that occurs twice keeps the later contents.
    files[archive_entry_pathname(entry)] = std::move(body);
  }
  return files;
}

}  // namespace wendrift::fakes
