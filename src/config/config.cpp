/*
 * Derives the paths of an installation from $HOME, creates its directories and answers the values
 * fixed at build time. make fills a Config from baseDir without touching the disk; ensureDirs
 * later creates what those paths name.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/error.hpp"
#include "sudo/sudo.hpp"

#ifndef WENDRIFT_CLIENT_VERSION
// Each fallback here applies only when the build does not define the macro itself.
#define WENDRIFT_CLIENT_VERSION "0.0.0"
#endif
#ifndef WENDRIFT_DISTRIBUTION
#define WENDRIFT_DISTRIBUTION "standalone"
#endif
#ifndef WENDRIFT_INGESTION_KEY
#define WENDRIFT_INGESTION_KEY ""
#endif
#ifndef WENDRIFT_BUILD_ENV
#define WENDRIFT_BUILD_ENV "production"
#endif

namespace wendrift::config {

namespace fs = std::filesystem;

std::string buildClientVersion() { return WENDRIFT_CLIENT_VERSION; }
std::string buildDistribution() { return WENDRIFT_DISTRIBUTION; }
std::string buildEnvironment() { return WENDRIFT_BUILD_ENV; }
std::string buildIngestionKey() { return WENDRIFT_INGESTION_KEY; }
bool buildDevMode() { return buildEnvironment() == "development"; }

std::string baseDir(bool devMode) {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as missing, since joining onto it would give a path relative to the
  // working directory.
  if (!home || !*home) throw Error("$HOME is not defined");
  return (fs::path(home) / (devMode ? ".wendrift-dev" : ".wendrift")).lexically_normal().string();
}

Config make(bool devMode) {
  Config c;
  c.dataDir = baseDir(devMode);
  fs::path d(c.dataDir);
  c.socketPath = (d / "daemon.sock").string();
  c.projectsDir = (d / "projects").string();
  c.configFile = (d / "config.yml").string();
  c.certsDir = (d / "certs").string();
  c.devMode = devMode;
  return c;
}

static void mkdirAll(const std::string& path) {
  std::string cur;
  fs::path p(path);
  // Grows the path one part at a time: "/home/u" gives "/", "/home" and then "/home/u".
  for (auto& part : p) {
    cur = (fs::path(cur) / part).string();
    if (cur == "/") continue;
    if (::mkdir(cur.c_str(), 0755) != 0) {
      // Saved first because the stat call below may overwrite errno.
      int err = errno;
      struct stat st {};
      if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      // Something other than a directory holds the name, so ENOTDIR tells more than EEXIST.
      throw Error::fromErrno("mkdir", cur, err == EEXIST ? ENOTDIR : err);
    }
  }
}

void Config::ensureDirs() const {
  for (auto* dir : {&dataDir, &projectsDir, &certsDir}) mkdirAll(*dir);
  sudo::fixTreeOwnership(dataDir);
}

std::string VersionInfo::desktopVersion() const {
  // Readers share the lock and get a copy, which stays valid when the setter replaces the string.
  std::shared_lock lock(mu_);
  return desktop_;
}

void VersionInfo::setDesktopVersion(std::string v) {
  std::unique_lock lock(mu_);
  desktop_ = std::move(v);
}

}  // namespace wendrift::config
