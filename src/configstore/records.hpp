#pragma once
// The configuration records of the settings file and the project files, and
// the small functions every user of an endpoint or a service shares.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrift::configstore {

// The reading of a switch whose default is on.
inline bool isEnabled(const std::optional<bool>& v) { return v.value_or(true); }

struct ProxyConfig {
  bool enabled = false;
  int64_t port = 0;
  bool operator==(const ProxyConfig&) const = default;
};

struct InspectorConfig {
  int64_t maxEntries = 0;
  int64_t maxBodySize = 0;
  int64_t bodyMemoryThreshold = 0;
  int64_t bodyMemoryCap = 0;
  int64_t bodyDiskCap = 0;
  bool operator==(const InspectorConfig&) const = default;
};

inline constexpr std::string_view kMCPReadOnly = "read_only";
inline constexpr std::string_view kMCPReadWrite = "read_write";

struct MCPConfig {
  std::optional<bool> enabled;
  std::optional<bool> redact;
  std::string access;
  bool operator==(const MCPConfig&) const = default;
};

// Defaults also for an absent record.
bool mcpEnabled(const std::optional<MCPConfig>& m);
bool mcpRedact(const std::optional<MCPConfig>& m);
std::string mcpAccess(const std::optional<MCPConfig>& m);

struct DaemonConfig {
  std::string accountKey;
  std::string deviceId;
  std::string deviceName;
  std::string termsVersion;
  std::optional<bool> usageDataAllowed;
  std::optional<ProxyConfig> proxyHttp;
  std::optional<ProxyConfig> proxyHttps;
  std::optional<InspectorConfig> inspector;
  std::optional<MCPConfig> mcp;
  bool operator==(const DaemonConfig&) const = default;
};

struct HeaderEntry {
  std::string name;
  std::string value;
  std::string mode;
  std::optional<bool> enabled;
  bool operator==(const HeaderEntry&) const = default;
};

struct BasicAuth {
  std::string username;
  std::string password;
  std::optional<bool> enabled;
  bool operator==(const BasicAuth&) const = default;
};

struct SnapshotConfig {
  bool enabled = false;
  bool managed = false;
  std::string appRoot;
  std::string folder;
  std::string publishedAt;
  bool operator==(const SnapshotConfig&) const = default;
};

struct PolicyMatch {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool operator==(const PolicyMatch&) const = default;
};

struct PolicyAccess {
  std::string who;
  std::string password;
  std::optional<PolicyMatch> ip;
  std::optional<PolicyMatch> userAgent;
  bool operator==(const PolicyAccess&) const = default;
};

struct PolicyBody {
  std::optional<PolicyAccess> access;
  bool operator==(const PolicyBody&) const = default;
};

// A team policy by name or an inline body. A policy that could not be read
// keeps its YAML text and the reading error, so it is written back as found.
struct PolicyRef {
  std::string name;
  std::optional<PolicyBody> inlineBody;
  std::string unparsedYAML;
  std::string parseError;

  bool unparsed() const { return !parseError.empty(); }
  bool operator==(const PolicyRef&) const = default;
};

// Quick-tunnel projects: files of their own, removed with the client that
// registered them.
inline constexpr std::string_view kQuickPrefix = "_quick_";
inline bool isQuickProjectID(std::string_view id) { return id.starts_with(kQuickPrefix); }

inline constexpr std::string_view kTypeTunnelWendrift = "tunnel-wendrift";
inline constexpr std::string_view kTypeTunnelCloudflare = "tunnel-cloudflare";
inline constexpr std::string_view kTypeLocal = "local";

struct Endpoint {
  std::string provider;
  std::string url;
  std::string scheme;
  std::string protocol;
  std::optional<bool> enabled;
  std::optional<bool> proxy;
  std::optional<bool> inspect;
  std::optional<SnapshotConfig> snapshot;
  std::vector<HeaderEntry> headers;
  std::vector<BasicAuth> basicAuth;
  std::optional<PolicyRef> policy;

  std::string_view type() const;
  std::string_view frontendScheme() const;
  bool operator==(const Endpoint&) const = default;
};

// The endpoint's proxy switch, or off for a tcp:// target.
bool isProxied(const Endpoint& e, std::string_view target);
// A tcp:// target forces the tcp protocol and clears the proxy switch.
void applyEndpointDefaults(Endpoint& e, std::string_view target);

struct Service {
  std::string name;
  std::string target;
  std::vector<Endpoint> endpoints;

  int targetPort() const;
  std::string targetHost() const;
  bool isTargetLoopback() const;
  bool operator==(const Service&) const = default;
};

struct Project {
  std::string name;
  std::string icon;
  std::map<std::string, Service> services;
  bool operator==(const Project&) const = default;
};

// HTTP token characters only.
bool validHeaderName(std::string_view name);

// The last two labels of a host name, lower-cased and without a leading
// "*."; a name of one label is its own group.
std::string domainGroup(std::string_view host);
// The same of a name already in lower case, as a part of it.
std::string_view lowerDomainGroup(std::string_view lowerHost);

}  // namespace wendrift::configstore
