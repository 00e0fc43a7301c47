#pragma once
// The paths of one installation and the build's version values.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace wendrift::config {

// The account page of the service's web site, where the display name is set.
inline constexpr std::string_view kAccountDashboardPage = "https://wendrift.dev/dashboard/account";

// Build-time values of this release.
std::string buildClientVersion();
std::string buildDistribution();
std::string buildEnvironment();
// The usage-event ingestion key (a build setting).
std::string buildIngestionKey();
// Development mode is on exactly when the build environment is "development".
bool buildDevMode();

struct Config {
  std::string dataDir;
  std::string socketPath;
  std::string pipeName;  // always empty on this platform
  std::string projectsDir;
  std::string configFile;
  std::string certsDir;
  bool devMode = false;

  // Every dial and listen of the JSON-RPC socket uses this address.
  const std::string& rpcAddress() const { return pipeName.empty() ? socketPath : pipeName; }
  // Creates the data, projects and certificates directories (0755) and hands
  // the data tree back to the invoking user under sudo. Throws the
  // platform's error for the first directory that cannot be made.
  void ensureDirs() const;
};

// Derives every path from $HOME; throws when there is no home directory.
Config make(bool devMode);
std::string baseDir(bool devMode);

class VersionInfo {
 public:
  VersionInfo(std::string clientVersion, std::string distribution)
      : clientVersion_(std::move(clientVersion)), distribution_(std::move(distribution)) {}
  const std::string& cliVersion() const { return clientVersion_; }
  const std::string& distribution() const { return distribution_; }
  std::string desktopVersion() const;
  void setDesktopVersion(std::string v);

 private:
  const std::string clientVersion_;
  const std::string distribution_;
  mutable std::shared_mutex mu_;
  std::string desktop_;
};

}  // namespace wendrift::config
