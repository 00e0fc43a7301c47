/*
 * Keeps the daemon settings and the projects in memory in step with a settings file and a
 * directory of project files. Loading replaces the settings as a whole and goes through the
 * projects one by one, so a bad file costs only itself. The settings setters go through
 * changeSettings, which changes a copy under mu_, writes the file, swaps the copy in and publishes
 * the event after unlocking. Methods ending in Locked expect the caller to hold mu_. Settings are
 * read as immutable snapshots from an atomic pointer, without taking mu_.
 */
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
  // Fills a local struct, unlike gmtime with its shared one. The stamp takes 16 characters, well
  // within the buffer.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The value of a top-level "key: value" line, quoted or plain; none when
// the line is not that or the value is not a plain one-line scalar.
std::optional<std::string> topLevelScalar(std::string_view line, std::string_view key) {
  // The key must start the line and be followed at once by a colon, so an indented "device-id:" or
  // a longer key such as "device-id2:" doesn't match.
  if (!line.starts_with(key) || line.substr(key.size(), 1) != ":") return std::nullopt;
  std::string_view v = trimSpace(line.substr(key.size() + 1));
  std::string out;
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    char quote = v.front();
    auto end = v.find(quote, 1);
    if (end == std::string_view::npos) return std::nullopt;
    out = v.substr(1, end - 1);
    // Escapes aren't decoded here, so a double-quoted value with a backslash is given up instead
    // of being returned wrong.
    if (quote == '"' && out.find('\\') != std::string::npos) return std::nullopt;
  } else {
    // A flow collection, anchor, tag or block scalar is no plain value.
    if (v.empty() || std::string_view("[{&*!|>%@`#").find(v.front()) != std::string_view::npos) return std::nullopt;
    // In "device-id: abc # mine" the comment starts at the blank before the hash, leaving "abc"; a
    // hash inside a word stays part of the value.
    if (auto hash = v.find(" #"); hash != std::string_view::npos) v = trimSpace(v.substr(0, hash));
    out = v;
  }
  if (out.empty()) return std::nullopt;
  for (unsigned char c : out)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return out;
}

// What a settings file that does not decode still says about who this
// machine is, read line by line, so the replacement keeps it.
DaemonConfig salvageIdentity(std::string_view text) {
  DaemonConfig cfg;
  while (!text.empty()) {
    // Without a final newline, the last line is the rest of the text. If a key appears twice, the
    // later usable line wins.
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto v = topLevelScalar(line, "device-id")) cfg.deviceId = *v;
    if (auto v = topLevelScalar(line, "account-key")) cfg.accountKey = *v;
  }
  return cfg;
}

// For settings that decoded but failed validation: everything except the device id and account key
// returns to its default.
DaemonConfig identityOnly(const DaemonConfig& from) {
  DaemonConfig cfg;
  cfg.deviceId = from.deviceId;
  cfg.accountKey = from.accountKey;
  return cfg;
}

}  // namespace

Store::Store(std::string configFile, std::string projectsDir, std::shared_ptr<bus::EventBus> bus, Logger log)
    : configFile_(std::move(configFile)),
      projectsDir_(std::move(projectsDir)),
      bus_(std::move(bus)),
      log_(std::move(log)) {}

void Store::publish(const std::vector<Event>& events) {
  // The bus is optional; without one, events are dropped.
  if (!bus_) return;
  for (const auto& e : events) bus_->publish(e.topic, e.data);
}

void Store::load() {
  std::unique_lock lock(mu_);
  loadLocked();
}

// The event goes out after the lock is released, so a subscriber may call back into the store. If
// loading throws, nothing is published.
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
    // A file that exists but can't be read stops the load and leaves the settings in memory as
    // they were, unlike one with bad content.
    throw Error::wrap("Loading daemon config", e);
  }
  if (!text) {
    // No file means plain defaults, and there is nothing to set aside on the next write.
    setSettingsLocked(DaemonConfig());
    settingsFileUnreadable_ = false;
    return;
  }
  DaemonConfig cfg;
  try {
    cfg = decodeDaemonConfigYAML(*text);
  } catch (const Error& e) {
    log_.warn("invalid config.yml, using defaults", {{"error", e.message()}});
    setSettingsLocked(salvageIdentity(*text));
    // Makes the next write move the file away first, so the user's text isn't overwritten by
    // defaults.
    settingsFileUnreadable_ = true;
    return;
  }
  try {
    validateDaemonConfig(cfg);
  } catch (const Error& e) {
    log_.warn("invalid config.yml values, using defaults", {{"error", e.message()}});
    setSettingsLocked(identityOnly(cfg));
    settingsFileUnreadable_ = true;
    return;
  }
  setSettingsLocked(std::move(cfg));
  settingsFileUnreadable_ = false;
}

void Store::loadProjectsLocked() {
  std::error_code ec;
  fs::directory_iterator it(projectsDir_, ec);
  if (ec) {
    // A projects directory that doesn't exist yet is no cause for a warning.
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
    // A failed check reads as "not a directory", so the entry goes on to the read below, which
    // reports the error. The separate code keeps this apart from the iteration's own.
    std::error_code dirEc;
    if (it->is_directory(dirEc)) continue;
    std::string name = it->path().filename().string();
    if (hasSuffix(name, ".yml")) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes the order of loading and of log lines
  // repeatable.
  std::sort(names.begin(), names.end());

  std::set<std::string> seen;
  for (const auto& name : names) {
    // Drops the four characters of ".yml": "demo.yml" has the id "demo".
    std::string id = name.substr(0, name.size() - 4);
    std::string path = projectsDir_ + "/" + name;
    // Noted before reading, so a file that fails to read or parse still counts as present. The
    // last good version of its project then stays in projects_, with the error kept beside it.
    seen.insert(id);
    std::optional<std::string> text;
    try {
      text = readFileIfExists(path);
      // The file may vanish between listing and reading; that is recorded like any other read
      // error.
      if (!text) throw Error::fromErrno("open", path, ENOENT);
    } catch (const Error& e) {
      log_.warn("cannot read project file", {{"file", path}, {"error", e.message()}});
      unparsedProjects_.insert_or_assign(id, e);
      continue;
    }
    Project project;
    try {
      project = decodeProjectYAML(*text);
    } catch (const Error& e) {
      Error parse = Error::wrap(path, e);
      log_.warn("invalid project YAML, skipping", {{"file", path}, {"error", parse.message()}});
      unparsedProjects_.insert_or_assign(id, std::move(parse));
      continue;
    }
    // The file parses again, so an error from an earlier load no longer applies.
    unparsedProjects_.erase(id);
    try {
      // Problems found here are only logged, and the project is loaded all the same.
      validateProject(project);
    } catch (const Error& e) {
      log_.warn("project has config issues", {{"file", path}, {"error", e.message()}});
    }
    // Written back before the defaults below are applied, so those never end up in the user's
    // file. If the write fails, the sanitized project is still used in memory.
    if (sanitizeProjectURLs(project)) {
      try {
        writeProjectFile(path, project);
      } catch (const Error& e) {
        log_.warn("failed to rewrite sanitized project", {{"file", path}, {"error", e.message()}});
      }
    }
    for (auto& [sid, service] : project.services)
      for (auto& e : service.endpoints) applyEndpointDefaults(e, service.target);
    // A new object replaces the old one instead of changing it, so a holder of the earlier pointer
    // keeps a consistent project. An id such as "_quick_ab" marks it ephemeral.
    auto loaded = std::make_shared<LoadedProject>();
    loaded->id = id;
    loaded->filePath = path;
    loaded->ephemeral = isQuickProjectID(id);
    loaded->project = std::move(project);
    projects_[id] = std::move(loaded);
  }
  // Projects and errors whose file is gone are dropped together.
  std::erase_if(projects_, [&](const auto& kv) { return !seen.count(kv.first); });
  std::erase_if(unparsedProjects_, [&](const auto& kv) { return !seen.count(kv.first); });
}

// Throws the stored load error for a project whose file could not be read or parsed, and returns
// quietly for any other id.
void Store::refuseUnparsedLocked(const std::string& id) const {
  if (auto it = unparsedProjects_.find(id); it != unparsedProjects_.end()) throw it->second;
}

std::shared_ptr<const DaemonConfig> Store::getDaemonConfig() const {
  // The acquire pairs with the release in setSettingsLocked, so the caller sees a complete record.
  // The snapshot stays valid and unchanged after later updates.
  return daemonCfg_.load(std::memory_order_acquire);
}

void Store::setSettingsLocked(DaemonConfig cfg) {
  daemonCfg_.store(std::make_shared<const DaemonConfig>(std::move(cfg)), std::memory_order_release);
}

void Store::writeSettingsLocked(const DaemonConfig& cfg) {
  if (settingsFileUnreadable_) {
    // Keep what the user had: the defaults in memory would replace an
    // account key and settings that merely failed to load.
    std::string aside = configFile_ + ".invalid-" + utcStamp();
    // A file that has already gone is fine, as nothing is left to keep. Any other failure throws
    // before the write, so the old content stays in place.
    if (::rename(configFile_.c_str(), aside.c_str()) != 0 && errno != ENOENT)
      throw Error::fromErrno("rename", configFile_ + " " + aside, errno);
    log_.error("unreadable config.yml set aside", {{"file", aside}});
    // Cleared once the file is out of the way, or the next write would move the new, valid
    // settings aside too.
    settingsFileUnreadable_ = false;
  }
  writeDaemonConfigFile(configFile_, cfg);
}

// The callback works on a copy and returns false when there is nothing to save, which skips the
// write and the event. If the callback or the write throws, the settings in memory stay as they
// were.
void Store::changeSettings(const std::function<bool(DaemonConfig&)>& change) {
  {
    std::unique_lock lock(mu_);
    DaemonConfig next = *daemonCfg_.load(std::memory_order_relaxed);
    if (!change(next)) return;
    // The file comes first: memory must not show settings that failed to reach the disk.
    writeSettingsLocked(next);
    setSettingsLocked(std::move(next));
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

// An argument without a value leaves its field alone, so a call can change just one of the three.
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

// Turns on the requested proxies and never turns one off. If they are already on, the file isn't
// rewritten and no event is sent.
void Store::enableProxies(bool http, bool https) {
  changeSettings([&](DaemonConfig& next) {
    bool changed = false;
    auto enable = [&](std::optional<ProxyConfig>& p) {
      if (p && p->enabled) return;
      // Keeps a port chosen earlier; a proxy that had no record starts with port 0.
      p = ProxyConfig{true, p ? p->port : 0};
      changed = true;
    };
    if (http) enable(next.proxyHttp);
    if (https) enable(next.proxyHttps);
    return changed;
  });
}

void Store::updateProxyConfig(std::string_view scheme, const std::function<void(ProxyConfig&)>& change) {
  // Checked before anything is locked or copied, so a wrong scheme changes nothing.
  if (scheme != "http" && scheme != "https")
    throw errorf("Invalid scheme: {} (expected \"http\" or \"https\")", goQuote(scheme));
  changeSettings([&](DaemonConfig& next) {
    auto& slot = scheme == "http" ? next.proxyHttp : next.proxyHttps;
    // An absent proxy record starts from the defaults, disabled with port 0, and is created by the
    // assignment after the callback.
    ProxyConfig p = slot.value_or(ProxyConfig{});
    change(p);
    slot = p;
    return true;
  });
}

}  // namespace wendrift::configstore
