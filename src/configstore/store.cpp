#include "configstore/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "bus/bus.hpp"
#include "configstore/atomic_write.hpp"
#include "configstore/validate.hpp"
#include "configstore/yaml_codec.hpp"

namespace wendrift::configstore {

namespace fs = std::filesystem;

namespace {

std::string utcStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

Store::Store(std::string configFile, std::string projectsDir, std::shared_ptr<bus::EventBus> bus, Logger log)
    : configFile_(std::move(configFile)),
      projectsDir_(std::move(projectsDir)),
      daemonCfg_(std::make_shared<const DaemonConfig>()),
      bus_(std::move(bus)),
      log_(std::move(log)) {}

void Store::publish(const std::vector<Event>& events) {
  if (!bus_) return;
  for (const auto& e : events) bus_->publish(e.topic, e.data);
}

void Store::load() {
  std::unique_lock lock(mu_);
  loadLocked();
}

void Store::reload() {
  {
    std::unique_lock lock(mu_);
    loadLocked();
  }
  publish({{bus::topics::kConfigChanged, std::nullopt}});
}

void Store::setAllStarted(bool allStarted) {
  std::unique_lock lock(mu_);
  allStarted_ = allStarted;
}

void Store::loadLocked() {
  loadSettingsLocked();
  loadProjectsLocked();
}

void Store::loadSettingsLocked() {
  std::optional<std::string> text;
  try {
    text = readFileIfExists(configFile_);
  } catch (const Error& e) {
    throw Error::wrap("Loading daemon config", e);
  }
  if (!text) {
    daemonCfg_ = std::make_shared<const DaemonConfig>();
    settingsFileUnreadable_ = false;
    return;
  }
  DaemonConfig cfg;
  try {
    cfg = decodeDaemonConfigYAML(*text);
  } catch (const Error& e) {
    log_.warn("invalid config.yml, using defaults", {{"error", e.message()}});
    daemonCfg_ = std::make_shared<const DaemonConfig>();
    settingsFileUnreadable_ = true;
    return;
  }
  try {
    validateDaemonConfig(cfg);
  } catch (const Error& e) {
    log_.warn("invalid config.yml values, using defaults", {{"error", e.message()}});
    daemonCfg_ = std::make_shared<const DaemonConfig>();
    settingsFileUnreadable_ = true;
    return;
  }
  daemonCfg_ = std::make_shared<const DaemonConfig>(std::move(cfg));
  settingsFileUnreadable_ = false;
}

void Store::loadProjectsLocked() {
  std::error_code ec;
  fs::directory_iterator it(projectsDir_, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      log_.warn("cannot read projects dir", {{"error", Error::fromErrno("open", projectsDir_, ec.value()).message()}});
    return;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      log_.warn("cannot read projects dir", {{"error", ec.message()}});
      return;
    }
    std::error_code dirEc;
    if (it->is_directory(dirEc)) continue;
    std::string name = it->path().filename().string();
    if (hasSuffix(name, ".yml")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());

  std::set<std::string> seen;
  for (const auto& name : names) {
    std::string id = name.substr(0, name.size() - 4);
    std::string path = projectsDir_ + "/" + name;
    seen.insert(id);
    std::optional<std::string> text;
    try {
      text = readFileIfExists(path);
      if (!text) throw Error::fromErrno("open", path, ENOENT);
    } catch (const Error& e) {
      log_.warn("cannot read project file", {{"file", path}, {"error", e.message()}});
      continue;
    }
    Project project;
    try {
      project = decodeProjectYAML(*text);
    } catch (const Error& e) {
      log_.warn("invalid project YAML, skipping", {{"file", path}, {"error", e.message()}});
      continue;
    }
    try {
      validateProject(project);
    } catch (const Error& e) {
      log_.warn("project has config issues", {{"file", path}, {"error", e.message()}});
    }
    if (sanitizeProjectURLs(project)) {
      try {
        writeProjectFile(path, project);
      } catch (const Error& e) {
        log_.warn("failed to rewrite sanitized project", {{"file", path}, {"error", e.message()}});
      }
    }
    for (auto& [sid, service] : project.services)
      for (auto& e : service.endpoints) applyEndpointDefaults(e, service.target);
    auto loaded = std::make_shared<LoadedProject>();
    loaded->id = id;
    loaded->filePath = path;
    loaded->ephemeral = hasPrefix(id, "_quick_");
    loaded->project = std::move(project);
    projects_[id] = std::move(loaded);
  }
  std::erase_if(projects_, [&](const auto& kv) { return !seen.count(kv.first); });
}

std::shared_ptr<const DaemonConfig> Store::getDaemonConfig() const {
  std::shared_lock lock(mu_);
  return daemonCfg_;
}

void Store::writeSettingsLocked(const DaemonConfig& cfg) {
  if (settingsFileUnreadable_) {
    // Keep what the user had: the defaults in memory would replace an
    // account key and settings that merely failed to load.
    std::string aside = configFile_ + ".invalid-" + utcStamp();
    if (::rename(configFile_.c_str(), aside.c_str()) != 0 && errno != ENOENT)
      throw Error::fromErrno("rename", configFile_ + " " + aside, errno);
    log_.warn("unreadable config.yml set aside", {{"file", aside}});
    settingsFileUnreadable_ = false;
  }
  writeDaemonConfigFile(configFile_, cfg);
}

void Store::changeSettings(const std::function<bool(DaemonConfig&)>& change) {
  {
    std::unique_lock lock(mu_);
    DaemonConfig next = *daemonCfg_;
    if (!change(next)) return;
    writeSettingsLocked(next);
    daemonCfg_ = std::make_shared<const DaemonConfig>(std::move(next));
  }
  publish({{bus::topics::kConfigChanged, std::nullopt}});
}

void Store::setDaemonConfig(DaemonConfig cfg) {
  changeSettings([&](DaemonConfig& next) {
    next = std::move(cfg);
    return true;
  });
}

void Store::updateDaemonConfig(const std::function<void(DaemonConfig&)>& change) {
  changeSettings([&](DaemonConfig& next) {
    change(next);
    return true;
  });
}

void Store::setMCP(std::optional<bool> enabled, std::optional<bool> redact, std::optional<std::string> access) {
  changeSettings([&](DaemonConfig& next) {
    MCPConfig mcp = next.mcp.value_or(MCPConfig{});
    if (enabled) mcp.enabled = *enabled;
    if (redact) mcp.redact = *redact;
    if (access) mcp.access = *access;
    next.mcp = std::move(mcp);
    return true;
  });
}

void Store::enableProxies(bool http, bool https) {
  changeSettings([&](DaemonConfig& next) {
    bool changed = false;
    auto enable = [&](std::optional<ProxyConfig>& p) {
      if (p && p->enabled) return;
      p = ProxyConfig{true, p ? p->port : 0};
      changed = true;
    };
    if (http) enable(next.proxyHttp);
    if (https) enable(next.proxyHttps);
    return changed;
  });
}

void Store::updateProxyConfig(std::string_view scheme, const std::function<void(ProxyConfig&)>& change) {
  if (scheme != "http" && scheme != "https")
    throw errorf("Invalid scheme: {} (expected \"http\" or \"https\")", goQuote(scheme));
  changeSettings([&](DaemonConfig& next) {
    auto& slot = scheme == "http" ? next.proxyHttp : next.proxyHttps;
    ProxyConfig p = slot.value_or(ProxyConfig{});
    change(p);
    slot = p;
    return true;
  });
}

}  // namespace wendrift::configstore
