#include "configstore/validate.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <set>

#include <re2/re2.h>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "configstore/target_url.hpp"
#include "configstore/text.hpp"

namespace wendrift::configstore {

namespace {

constexpr size_t kMaxIPEntries = 128;
constexpr size_t kMaxUAEntries = 64;
constexpr size_t kMaxUALength = 256;
constexpr size_t kMinPasswordLength = 1;
constexpr size_t kMaxPasswordLength = 128;

template <typename... Args>
[[noreturn]] void invalid(fmt::format_string<Args...> f, Args&&... args) {
  throw Error(kErrInvalidConfiguration,
              fmt::format("{}: {}", kErrInvalidConfiguration.text, fmt::format(f, std::forward<Args>(args)...)));
}

const RE2& policyNamePattern() {
  static const RE2 re("^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$");
  return re;
}

void validateIPEntry(const std::string& path, const std::string& raw) {
  std::string entry = trimSpace(raw);
  if (entry.empty()) throw errorf("{} entries must be IP or CIDR strings", path);
  auto bad = [&] { return errorf("Invalid IP or CIDR in {}: {}", path, goQuote(entry)); };
  auto slash = entry.find('/');
  std::string addr = entry.substr(0, slash);
  std::optional<std::string> prefix;
  if (slash != std::string::npos) prefix = entry.substr(slash + 1);
  if (addr.find('%') != std::string::npos) throw bad();
  unsigned char buf[16];
  bool v4 = inet_pton(AF_INET, addr.c_str(), buf) == 1;
  if (!v4 && inet_pton(AF_INET6, addr.c_str(), buf) != 1) throw bad();
  int bits = -1;
  if (prefix) {
    if (prefix->empty() || prefix->size() > 3) throw bad();
    for (char c : *prefix)
      if (c < '0' || c > '9') throw bad();
    bits = std::stoi(*prefix);
    if (bits > (v4 ? 32 : 128)) throw bad();
  }
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!v4 && std::memcmp(buf, mapped, 12) == 0) {
    if (addr.find('.') == std::string::npos || (bits >= 0 && bits < 96))
      throw errorf("Invalid IP or CIDR in {}: {}. Use the plain IPv4 form", path, goQuote(entry));
  }
}

void validateUAEntry(const std::string& path, const std::string& entry) {
  if (entry.empty() || entry.size() > kMaxUALength)
    throw errorf("{} entries must be strings of 1-{} characters", path, kMaxUALength);
}

template <class Check>
void validateMatch(const std::optional<PolicyMatch>& match, std::string_view key, size_t limit, Check&& check) {
  if (!match) return;
  for (auto [list, which] : {std::pair{&match->allow, "allow"}, std::pair{&match->deny, "deny"}}) {
    std::string path = fmt::format("access.{}.{}", key, which);
    if (list->size() > limit) throw errorf("'{}' has too many entries (max {})", path, limit);
    for (const auto& entry : *list) check(path, entry);
  }
}

}  // namespace

void validatePolicyBody(const PolicyBody& body) {
  if (!body.access) return;
  const PolicyAccess& a = *body.access;
  if (!a.who.empty() && a.who != "anyone" && a.who != "link" && a.who != "password")
    throw Error("'access.who' must be one of: anyone, link, password");
  if (a.who == "password") {
    size_t n = utf8::countCodePoints(a.password);
    if (n < kMinPasswordLength || n > kMaxPasswordLength)
      throw errorf("'access.password' is required with who: password ({}-{} characters)", kMinPasswordLength,
                   kMaxPasswordLength);
  } else if (!a.password.empty()) {
    throw Error("'access.password' is only allowed with who: password");
  }
  validateMatch(a.ip, "ip", kMaxIPEntries, validateIPEntry);
  validateMatch(a.userAgent, "user_agent", kMaxUAEntries, validateUAEntry);
}

void validatePolicyRef(const std::optional<PolicyRef>& policy) {
  if (!policy) return;
  if (policy->unparsed())
    throw errorf("this policy can't be read by this version of Wendrift ({}); update to manage it",
                 policy->parseError);
  if (!policy->name.empty() && policy->inlineBody)
    throw Error("Policy must be either a name or an inline body, not both");
  if (policy->inlineBody) return validatePolicyBody(*policy->inlineBody);
  if (!RE2::FullMatch(policy->name, policyNamePattern()))
    throw Error(
        "Policy name must be a lowercase slug (letters, digits, hyphens; 1-63 characters, e.g. 'client-review')");
}

void validateEndpoint(const std::string& sid, size_t i, const Endpoint& e) {
  std::string q = goQuote(sid);
  if (!e.provider.empty() && e.provider != "wendrift" && e.provider != "cloudflare")
    invalid("Service {} endpoint {} has invalid provider {}", q, i, goQuote(e.provider));
  if (!e.scheme.empty() && e.scheme != "http" && e.scheme != "https")
    invalid("Service {} endpoint {} has invalid scheme {} (must be http or https)", q, i, goQuote(e.scheme));
  if (!e.protocol.empty() && e.protocol != "http" && e.protocol != "tcp")
    invalid("Service {} endpoint {} has invalid protocol {} (must be http or tcp)", q, i, goQuote(e.protocol));
  if (e.proxy == false && !e.provider.empty())
    invalid("Service {} endpoint {}: proxy: false is not compatible with tunnel provider {}", q, i,
            goQuote(e.provider));
  bool httpProtocol = e.protocol.empty() || e.protocol == "http";
  if (e.snapshot && e.snapshot->enabled) {
    if (e.provider != "wendrift") invalid("Service {} endpoint {}: snapshot requires a Wendrift tunnel endpoint", q, i);
    if (!httpProtocol) invalid("Service {} endpoint {}: snapshot requires an http endpoint", q, i);
    if (e.snapshot->managed) {
      if (!hasPrefix(e.snapshot->appRoot, "/"))
        invalid("Service {} endpoint {}: snapshot app_root must be an absolute path", q, i);
    } else if (!hasPrefix(e.snapshot->folder, "/")) {
      invalid("Service {} endpoint {}: snapshot folder must be an absolute path", q, i);
    }
  }
  for (size_t h = 0; h < e.headers.size(); ++h) {
    const auto& mode = e.headers[h].mode;
    if (!mode.empty() && mode != "set" && mode != "append" && mode != "remove")
      invalid("Service {} endpoint {} header {} has invalid mode {} (must be set, append, or remove)", q, i, h,
              goQuote(mode));
  }
  if (e.policy) {
    if (e.provider != "wendrift") invalid("Service {} endpoint {}: policy requires a Wendrift tunnel endpoint", q, i);
    if (!httpProtocol) invalid("Service {} endpoint {}: policy requires an http endpoint", q, i);
    try {
      validatePolicyRef(e.policy);
    } catch (const Error& err) {
      invalid("Service {} endpoint {}: {}", q, i, err.message());
    }
  }
}

void validateService(const std::string& sid, const Service& s) {
  if (s.target.empty()) invalid("Service {} target is required", goQuote(sid));
  auto url = parseTargetURL(s.target);
  if (auto* refusal = std::get_if<std::string>(&url))
    invalid("Service {} target is not a valid URL: {}", goQuote(sid), *refusal);
  const std::string& scheme = std::get<TargetURL>(url).scheme;
  if (scheme != "http" && scheme != "https" && scheme != "tcp")
    invalid("Service {} target must use http, https, or tcp scheme", goQuote(sid));
  for (size_t i = 0; i < s.endpoints.size(); ++i) validateEndpoint(sid, i, s.endpoints[i]);
}

void validateProject(const Project& project) {
  std::map<std::string, std::pair<std::string, size_t>> seen;
  for (const auto& [sid, service] : project.services) {
    validateService(sid, service);
    for (size_t i = 0; i < service.endpoints.size(); ++i) {
      const auto& url = service.endpoints[i].url;
      if (url.empty()) continue;
      auto [it, fresh] = seen.emplace(toLower(url), std::pair{sid, i});
      if (!fresh)
        invalid("Duplicate endpoint URL {} (in service {} endpoint {} and service {} endpoint {})", goQuote(url),
                goQuote(sid), i, goQuote(it->second.first), it->second.second);
    }
  }
}

void validateProjectID(std::string_view id) {
  auto fail = [](std::string rest) {
    return Error(kErrInvalidProjectID, fmt::format("{}: {}", kErrInvalidProjectID.text, rest));
  };
  if (id.empty()) throw fail("Must not be empty");
  // The id names its file: "<id>.yml" must fit in one path component.
  if (id.size() > kMaxProjectIDLength) throw fail(fmt::format("Must be at most {} characters", kMaxProjectIDLength));
  if (hasPrefix(id, "_ext_")) throw fail("The _ext_ prefix is reserved");
  for (size_t i = 0; i < id.size();) {
    auto [cp, len] = utf8::decode(id, i);
    bool ok = cp < 0x80 && (std::isalnum(static_cast<int>(cp)) || cp == '-' || cp == '.' || cp == '_');
    if (!ok) throw fail(fmt::format("Contains invalid character {}", goQuote(id.substr(i, len))));
    i += len;
  }
  if (id == "." || id == ".." || id.find("..") != std::string_view::npos) throw fail("Must not be or contain '..'");
}

static void validatePort(const std::optional<ProxyConfig>& p, std::string_view key) {
  if (!p || p->port == 0) return;
  if (p->port < 1 || p->port > 65535)
    throw errorf("{}.port: {} is not a valid port (must be 1-65535)", key, p->port);
}

void validateDaemonConfig(const DaemonConfig& cfg) {
  validatePort(cfg.proxyHttp, "proxy_http");
  validatePort(cfg.proxyHttps, "proxy_https");
}

static void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos; (pos = s.find(from)) != std::string::npos;) s.replace(pos, from.size(), to);
}

std::string sanitizeEndpointURL(std::string_view text) {
  std::string s = toLower(trimSpace(text));
  bool wildcard = hasPrefix(s, "*.");
  if (wildcard) s.erase(0, 2);
  std::string kept;
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') kept.push_back(c);
  replaceAll(kept, "--", "-");
  replaceAll(kept, "..", ".");
  std::string out;
  size_t start = 0;
  while (start <= kept.size()) {
    size_t dot = kept.find('.', start);
    if (dot == std::string::npos) dot = kept.size();
    std::string_view label = std::string_view(kept).substr(start, dot - start);
    while (!label.empty() && label.front() == '-') label.remove_prefix(1);
    while (!label.empty() && label.back() == '-') label.remove_suffix(1);
    if (!label.empty()) {
      if (!out.empty()) out.push_back('.');
      out.append(label);
    }
    start = dot + 1;
  }
  if (wildcard && !out.empty()) out.insert(0, "*.");
  return out;
}

std::string deduplicateURL(const std::string& host, const std::string& serviceId, size_t index,
                           const std::map<std::string, Service>& services) {
  if (host.empty()) return host;
  std::set<std::string> taken;
  for (const auto& [sid, s] : services)
    for (size_t i = 0; i < s.endpoints.size(); ++i)
      if (!(sid == serviceId && i == index) && !s.endpoints[i].url.empty()) taken.insert(toLower(s.endpoints[i].url));
  if (!taken.count(toLower(host))) return host;
  auto dot = host.rfind('.');
  std::string base = host, suffix;
  if (dot != std::string::npos && dot > 0) {
    base = host.substr(0, dot);
    suffix = host.substr(dot);
  }
  for (int n = 2; n <= 99; ++n) {
    std::string candidate = fmt::format("{}-{}{}", base, n, suffix);
    if (!taken.count(toLower(candidate))) return candidate;
  }
  return host;
}

bool sanitizeProjectURLs(Project& project) {
  bool changed = false;
  for (auto& [sid, s] : project.services)
    for (auto& e : s.endpoints) {
      if (e.url.empty() || !e.provider.empty()) continue;
      std::string clean = sanitizeEndpointURL(e.url);
      if (clean != e.url) {
        e.url = std::move(clean);
        changed = true;
      }
    }
  return changed;
}

}  // namespace wendrift::configstore
