#pragma once
// The folder of captured bodies too large for memory. Files hold secrets
// (tokens, passwords), so the folder is 0700 and files 0600. Only regular
// files named *.body are listed; clearing removes whatever else is there
// too, and no link is ever followed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendrift::inspector {

class BodyFolder {
 public:
  explicit BodyFolder(std::filesystem::path dir);

  const std::filesystem::path& path() const { return dir_; }

  // Creates the folder (missing parents too) with mode 0700. Throws Error.
  void create() const;

  struct Entry {
    std::string name;
    std::int64_t size = 0;  // 0 when it cannot be read
  };
  // The body files in ascending byte order of their names; empty when the
  // folder cannot be listed.
  std::vector<Entry> list() const;
  // Removes every entry, ignoring failures.
  void removeAll() const;
  void remove(const std::string& name) const;
  // The bytes of every regular file in the folder, at any depth.
  std::int64_t usage() const;

  // Writes a whole file at 0600; a partial file is removed. Throws Error.
  // Given the size of a file already under name (one renamed there), its
  // storage is written over instead of freed and allocated again.
  // The bytes are the pieces one after another.
  void write(const std::string& name, std::span<const std::string_view> pieces, std::int64_t existingSize = -1) const;
  void write(const std::string& name, std::string_view bytes, std::int64_t existingSize = -1) const {
    write(name, std::span<const std::string_view>(&bytes, 1), existingSize);
  }
  // Moves a file to another name, replacing what was there; false when it
  // fails, and the file is removed then.
  bool rename(const std::string& from, const std::string& to) const;
  // nullopt when the file does not exist; throws Error for other failures.
  std::optional<std::string> read(const std::string& name) const;

  // The file name of a body key: the key with ":" as "_" and ".body" added.
  // Only "<id>" and "resp:<id>" with a valid request id have one, so no key
  // can name a path outside the folder.
  static std::optional<std::string> fileName(std::string_view key);

 private:
  std::filesystem::path dir_;
};

}  // namespace wendrift::inspector
