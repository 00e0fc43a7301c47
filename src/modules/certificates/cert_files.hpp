#pragma once
// The certificates directory: the root's two files and one certificate and
// key per domain group. Every file is replaced whole (temporary file and
// rename), so a reader never sees half a certificate.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrift::modules::certificates {

inline constexpr std::string_view kRootCertFile = "rootCA.pem";
inline constexpr std::string_view kRootKeyFile = "rootCA.key";

// A group may become a file name only as lower-case DNS labels.
bool validDomainGroup(std::string_view group);

class CertFiles {
 public:
  explicit CertFiles(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  std::string path(std::string_view fileName) const;
  std::string certPath(std::string_view group) const;
  std::string keyPath(std::string_view group) const;

  // nullopt when the file does not exist; other failures are thrown.
  static std::optional<std::string> read(const std::string& path);
  // Certificates end at 0644, keys at 0600 (also while being written).
  static void writeCert(const std::string& path, std::string_view pem);
  static void writeKey(const std::string& path, std::string_view pem);
  // True when it was there; failures other than "does not exist" are thrown.
  static bool remove(const std::string& path);

  // The groups of "<group>.pem" entries other than the root's, in file-name
  // order; nullopt when the directory does not exist.
  std::optional<std::vector<std::string>> certGroups() const;

 private:
  std::string dir_;
};

}  // namespace wendrift::modules::certificates
