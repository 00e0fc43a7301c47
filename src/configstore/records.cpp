/*
 * Answers questions about the records that several users share: the effective MCP settings, an
 * endpoint's type and proxying, and a service's port, host and loopback status. The Service
 * methods parse the target text again on each call and fall back to 0, an empty string or false
 * when it doesn't parse. The free functions at the end work on bare host and header names.
 */
#include "configstore/records.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/strings.hpp"
#include "configstore/target_url.hpp"

namespace wendrift::configstore {

// An absent record counts as on, and so does an unset switch within a present one.
bool mcpEnabled(const std::optional<MCPConfig>& m) { return !m || isEnabled(m->enabled); }
bool mcpRedact(const std::optional<MCPConfig>& m) { return !m || isEnabled(m->redact); }
std::string mcpAccess(const std::optional<MCPConfig>& m) {
  if (!m || m->access.empty()) return std::string(kMCPReadOnly);
  return m->access;
}

std::string_view Endpoint::type() const {
  if (provider == "wendrift") return kTypeTunnelWendrift;
  if (provider == "cloudflare") return kTypeTunnelCloudflare;
  // Providers match by exact case, so "Wendrift" is local.
  return kTypeLocal;
}

std::string_view Endpoint::frontendScheme() const { return scheme == "https" ? "https" : "http"; }

static bool isTCPTarget(std::string_view target) { return hasPrefix(toLower(target), "tcp://"); }

bool isProxied(const Endpoint& e, std::string_view target) {
  if (e.proxy) return *e.proxy;
  return !isTCPTarget(target);
}

void applyEndpointDefaults(Endpoint& e, std::string_view target) {
  if (!isTCPTarget(target)) return;
  e.protocol = "tcp";
  e.proxy.reset();
}

int Service::targetPort() const {
  auto parsed = parseTargetURL(target);
  auto* r = std::get_if<TargetURL>(&parsed);
  if (!r) return 0;
  if (!r->port.empty()) {
    int n = 0;
    auto [p, ec] = std::from_chars(r->port.data(), r->port.data() + r->port.size(), n);
    // The whole port text must be a number that fits an int; otherwise the scheme's default
    // applies.
    if (ec == std::errc() && p == r->port.data() + r->port.size()) return n;
  }
  if (r->scheme == "http") return 80;
  if (r->scheme == "https") return 443;
  return 0;
}

std::string Service::targetHost() const {
  auto parsed = parseTargetURL(target);
  auto* r = std::get_if<TargetURL>(&parsed);
  if (!r || !r->hasAuthority) return "";
  return r->host;
}

bool Service::isTargetLoopback() const {
  std::string host = targetHost();
  if (host.empty()) return false;
  if (toLower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, loopback, 16) == 0) return true;
    return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

// Copies the result because the view points into the temporary made by toLower.
std::string domainGroup(std::string_view hostName) { return std::string(lowerDomainGroup(toLower(hostName))); }

std::string_view lowerDomainGroup(std::string_view host) {
  if (hasPrefix(host, "*.")) host.remove_prefix(2);
  auto last = host.rfind('.');
  if (last == std::string_view::npos) return host;
  // For "a.example.com" this finds the dot before "example", giving "example.com". With a leading
  // dot only, last - 1 would wrap round, so that case is kept whole.
  auto prev = last == 0 ? std::string_view::npos : host.rfind('.', last - 1);
  return prev == std::string_view::npos ? host : host.substr(prev + 1);
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also matches the terminating NUL, so a zero byte must be refused separately.
    if (!ok || c == 0) return false;
  }
  return true;
}

}  // namespace wendrift::configstore
