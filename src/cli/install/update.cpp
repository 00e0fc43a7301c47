/*
 * Looks for a newer release and puts it in place of the running executable. updateCmd first
 * settles the cases that need no request, then asks for a release with the account key from the
 * settings, and either prints what it found or hands it to downloadAndReplace. There the archive
 * is fetched into memory, compared with the release's checksum if it has one, saved, unpacked and
 * run once before two renames swap the files. The temporary files lie in the executable's own
 * folder, which keeps the renames within one folder. Errors carry the name of their step and
 * become an `error:` line and status 1.
 */
#include "cli/install/update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "cli/install/read_version.hpp"
#include "config/config.hpp"
#include "configstore/yaml_codec.hpp"
#include "modules/tunnel/backend/backend_client.hpp"
#include "surface/surface.hpp"

namespace wendrift::cli::install {

namespace {

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// A fresh file beside the executable, created exclusively at 0600.
std::string freshFile(const std::string& dir, const std::string& prefix) {
  std::string path = dir + "/" + prefix + "XXXXXX";
  // mkstemp writes the chosen name over the X's in path itself. The descriptor is closed because
  // later steps open the file again by name.
  int fd = ::mkstemp(path.data());
  if (fd < 0) throw Error::fromErrno("open", path, errno);
  ::close(fd);
  return path;
}

// Opens without O_CREAT, so the file must already exist, as one from freshFile does.
void writeAll(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw Error::fromErrno("open", path, errno);
  std::size_t done = 0;
  // write may take only part of the data, so done moves on by what was taken and the rest is tried
  // again.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      throw Error::fromErrno("write", path, e);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some write errors are reported only on closing, so this result counts too.
  if (::close(fd) != 0) throw Error::fromErrno("close", path, errno);
}

// Two lower-case digits per byte with a leading zero, so 10 gives "0a" and the whole is 64
// characters long.
std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Deletes the path when the scope ends, unless released.
struct Removal {
  // Empty means there is nothing to delete: so it is before the file is made, and again once
  // clear() has released it.
  std::string path;
  ~Removal() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Slashes at the end are dropped first, so both "x/wendrift" and "x/wendrift/" give "wendrift";
// extractBinary therefore checks the entry's type as well.
std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Without a settings file the key is empty and the update check still goes ahead. Text that cannot
// be decoded throws, and updateCmd reports that as "reading settings".
std::string accountKey(bool devMode) {
  auto cfg = config::make(devMode);
  auto text = readFileIfExists(cfg.configFile);
  if (!text) return "";
  return configstore::decodeDaemonConfigYAML(*text).accountKey;
}

}  // namespace

void extractBinary(const std::string& archivePath, const std::string& dest, const std::string& url) {
  // The format is taken from the address because the temporary archive's name has no ending.
  // Whatever does not end in ".zip" is read as a gzipped tar.
  bool zip = hasSuffix(url, ".zip");
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 65536) != ARCHIVE_OK)
    throw Error(fmt::format("{}: {}", zip ? "opening zip" : "opening gzip", archive_error_string(a.get())));
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so only worse results stop the reading.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      throw Error(fmt::format("{}: {}", zip ? "opening file in zip" : "reading tar", archive_error_string(a.get())));
    const char* name = archive_entry_pathname(entry);
    // The folder inside the archive does not matter, and the first regular file of this name wins.
    // An entry's path is only compared: the data goes to dest.
    if (!name || lastElement(name) != "wendrift" || archive_entry_filetype(entry) != AE_IFREG) continue;
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) throw Error::fromErrno("open", dest, errno);
    for (;;) {
      char buf[65536];
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        ::close(fd);
        throw Error(fmt::format("writing binary: {}", archive_error_string(a.get())));
      }
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = ::write(fd, buf + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          int e = errno;
          ::close(fd);
          throw Error::wrap("writing binary", Error::fromErrno("write", dest, e));
        }
        done += w;
      }
    }
    if (::close(fd) != 0) throw Error::wrap("writing binary", Error::fromErrno("close", dest, errno));
    return;
  }
  throw Error("binary \"wendrift\" not found in archive");
}

void downloadAndReplace(const updatecheck::Info& info, const updatecheck::Limits& limits) {
  std::string exe;
  try {
    exe = executablePath();
  } catch (const std::exception& e) {
    throw Error::wrap("finding current executable", e);
  }
  char buf[PATH_MAX];
  // Follows links to the real file, so the swap replaces that file and a link such as the one in
  // ~/.wendrift/bin keeps pointing at it.
  if (!::realpath(exe.c_str(), buf))
    throw Error::wrap("resolving executable symlink", Error::fromErrno("realpath", exe, errno));
  exe = buf;
  std::string dir = exe.substr(0, exe.rfind('/'));
  // For "/wendrift" the part before the last slash is empty, and the folder is the root.
  if (dir.empty()) dir = "/";

  tunnel::HttpResponse resp;
  try {
    resp = updatecheck::fetch(Context::background(), info.url, "", true, limits.maxDownloadBytes,
                              limits.downloadTimeout, limits.maxRedirects);
  } catch (const std::exception& e) {
    throw Error::wrap("downloading update", e);
  }
  if (resp.status != 200) throw errorf("download failed (HTTP {})", resp.status);
  // The release's value is trimmed and lower-cased because sha256Hex answers lower-case digits.
  if (!info.sha256.empty() && toLower(trimSpace(info.sha256)) != sha256Hex(resp.body))
    throw Error("download failed: the archive does not match the release's checksum");

  // Both Removal objects exist before their files do, so a throw in a later step still deletes
  // what was made.
  Removal archiveFile;
  try {
    archiveFile.path = freshFile(dir, ".wendrift-update-archive-");
  } catch (const std::exception& e) {
    throw Error::wrap("creating temp archive file", e);
  }
  try {
    writeAll(archiveFile.path, resp.body);
  } catch (const std::exception& e) {
    throw Error::wrap("saving archive", e);
  }
  Removal binFile;
  try {
    binFile.path = freshFile(dir, ".wendrift-update-bin-");
  } catch (const std::exception& e) {
    throw Error::wrap("creating temp binary file", e);
  }
  try {
    extractBinary(archiveFile.path, binFile.path, info.url);
  } catch (const std::exception& e) {
    throw Error::wrap("extracting binary", e);
  }
  // The file was created at 0600, and the mode given to open in extractBinary does not apply to an
  // existing file. Without this the trial run below could not start it.
  if (::chmod(binFile.path.c_str(), 0755) != 0)
    throw Error::wrap("setting permissions", Error::fromErrno("chmod", binFile.path, errno));
  // A download that is not a working executable never replaces this one.
  if (!runsVersion(binFile.path))
    throw Error("verifying new binary: it did not answer `version --json`");

  // The old executable is moved aside, not deleted, so that it can be put back if the second
  // rename fails.
  std::string backup = exe + ".old";
  if (::rename(exe.c_str(), backup.c_str()) != 0)
    throw Error::wrap("backing up current binary", Error::fromErrno("rename", exe + " " + backup, errno));
  if (::rename(binFile.path.c_str(), exe.c_str()) != 0) {
    // Saved because the rename that restores the old file may overwrite errno.
    int e = errno;
    ::rename(backup.c_str(), exe.c_str());
    throw Error::wrap("replacing binary", Error::fromErrno("rename", binFile.path + " " + exe, e));
  }
  // The temporary name ceased to exist with the rename, so the destructor has nothing left to
  // remove.
  binFile.path.clear();
  ::unlink(backup.c_str());
}

int updateCmd(const std::vector<std::string>& args, bool devMode) {
  const std::string version = config::buildClientVersion();
  if (config::buildDistribution() == "bundled") {
    out("Updates are managed by Wendrift Desktop.\n");
    return 0;
  }
  bool checkOnly = false;
  for (auto& a : args) checkOnly = checkOnly || a == "--check";
  // A development build may look for updates but never installs one, which is also why the hint to
  // run the update is left out for it further down.
  if (version == "dev" && !checkOnly) {
    out("Development build. Run 'wendrift update --check' to check for updates.\n");
    return 0;
  }
  auto fail = [](const std::exception& e) {
    std::fflush(stdout);
    std::fputs(fmt::format("error: {}\n", e.what()).c_str(), stderr);
    return 1;
  };
  std::optional<updatecheck::Info> info;
  try {
    std::string key;
    try {
      key = accountKey(devMode);
    } catch (const std::exception& e) {
      throw Error::wrap("reading settings", e);
    }
    auto versionInfo = std::make_shared<config::VersionInfo>(version, config::buildDistribution());
    auto base = tunnel::BackendClientOptions::fromEnvironment(devMode, versionInfo).baseURL;
    info = updatecheck::check(surface::withSurface(Context::background(), surface::kCLI), base, key, "linux", "amd64",
                              version);
  } catch (const std::exception& e) {
    return fail(e);
  }
  // No release information means that there is nothing to install, which is a success.
  if (!info) {
    out(fmt::format("Already up to date (v{}).\n", version));
    return 0;
  }
  if (checkOnly) {
    out(fmt::format("Update available: {}\n", info->name));
    if (!info->notes.empty()) out(fmt::format("Release notes: {}\n", info->notes));
    if (!info->pubDate.empty()) out(fmt::format("Published: {}\n", info->pubDate));
    if (version != "dev") out("\nRun 'wendrift update' to install.\n");
    return 0;
  }
  out(fmt::format("Updating to {}...\n", info->name));
  // Shows the line before the download starts, as stdout may otherwise hold it back until the end.
  std::fflush(stdout);
  try {
    downloadAndReplace(*info);
  } catch (const std::exception& e) {
    return fail(e);
  }
  out(fmt::format("Updated to {}.\nRestart the daemon to apply: wendrift restart -d\n", info->name));
  return 0;
}

}  // namespace wendrift::cli::install
