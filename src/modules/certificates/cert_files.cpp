/*
 * Maps domain groups to files in one directory and reads, writes, removes and lists them. Nothing
 * is cached and no lock is taken here, so callers that need a certificate and its key to belong
 * together must serialise their calls. Missing files are ordinary results, while other system
 * errors are thrown.
 */
#include "modules/certificates/cert_files.hpp"

#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "configstore/atomic_write.hpp"

namespace wendrift::modules::certificates {

// Counts the characters of the current label, so an empty label fails wherever it stands: ".a" and
// "a..b" at a dot, "a." at the final test. As '/' is not allowed either, a valid group cannot lead
// out of the directory.
bool validDomainGroup(std::string_view group) {
  if (group.empty() || group.size() > 253) return false;
  size_t label = 0;
  for (char c : group) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

std::string CertFiles::path(std::string_view fileName) const { return dir_ + "/" + std::string(fileName); }
std::string CertFiles::certPath(std::string_view group) const { return path(std::string(group) + ".pem"); }
std::string CertFiles::keyPath(std::string_view group) const { return path(std::string(group) + ".key"); }

std::optional<std::string> CertFiles::read(const std::string& path) { return readFileIfExists(path); }

void CertFiles::writeCert(const std::string& path, std::string_view pem) {
  // Written at 0600 and opened up once complete.
  configstore::atomicWriteFile(path, pem);
  // If this fails, the complete new file is already in place at 0600 and the error is thrown.
  if (::chmod(path.c_str(), 0644) != 0) throw Error::fromErrno("chmod", path, errno);
}

void CertFiles::writeKey(const std::string& path, std::string_view pem) { configstore::atomicWriteFile(path, pem); }

bool CertFiles::remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw Error::fromErrno("remove", path, errno);
}

std::optional<std::vector<std::string>> CertFiles::certGroups() const {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) {
    if (errno == ENOENT) return std::nullopt;
    throw Error::fromErrno("open", dir_, errno);
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Names are returned as found, without a check by validDomainGroup.
    if (name == kRootCertFile || !hasSuffix(name, ".pem")) continue;
    names.push_back(name.substr(0, name.size() - 4));
  }
  ::closedir(d);
  // Compared with the suffix, as '-' sorts before '.': "a-b.pem" comes before "a.pem", although
  // "a" comes before "a-b".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return a + ".pem" < b + ".pem"; });
  return names;
}

}  // namespace wendrift::modules::certificates
