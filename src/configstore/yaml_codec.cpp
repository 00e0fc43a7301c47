#include "configstore/yaml_codec.hpp"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "configstore/text.hpp"

namespace wendrift::configstore {

namespace {

using YAML::Node;
using YAML::NodeType;

bool isQuoted(const Node& n) { return n.Tag() == "!"; }

std::string kindName(const Node& n) {
  switch (n.Type()) {
    case NodeType::Sequence: return "!!seq";
    case NodeType::Map: return "!!map";
    case NodeType::Null: return "!!null";
    default: return isQuoted(n) ? "!!str" : "!!scalar";
  }
}

[[noreturn]] void cannotUnmarshal(const Node& n, std::string_view value, std::string_view into) {
  std::string shown = value.empty() ? "" : fmt::format(" `{}`", value);
  throw errorf("yaml: line {}: cannot unmarshal {}{} into {}", n.Mark().line + 1, kindName(n), shown, into);
}

// The YAML 1.1 switch words, and true/false in their three spellings.
std::optional<bool> boolWord(std::string_view s, bool quoted) {
  static const std::set<std::string_view> yes = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const std::set<std::string_view> no = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  if (yes.count(s)) return true;
  if (no.count(s)) return false;
  if (quoted) return std::nullopt;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

void readString(const Node& n, std::string& out) {
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsScalar()) cannotUnmarshal(n, "", "string");
  out = n.Scalar();
}

void readBool(const Node& n, bool& out) {
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsScalar()) cannotUnmarshal(n, "", "bool");
  auto b = boolWord(n.Scalar(), isQuoted(n));
  if (!b) cannotUnmarshal(n, n.Scalar(), "bool");
  out = *b;
}

void readOptBool(const Node& n, std::optional<bool>& out) {
  if (!n.IsDefined() || n.IsNull()) return;
  bool b = false;
  readBool(n, b);
  out = b;
}

void readInt(const Node& n, int64_t& out) {
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsScalar()) cannotUnmarshal(n, "", "int");
  const std::string& s = n.Scalar();
  if (isQuoted(n) || s.empty()) cannotUnmarshal(n, s, "int");
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  bool hex = s.size() > start + 2 && s[start] == '0' && (s[start + 1] == 'x' || s[start + 1] == 'X');
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
  bool digitsOnly = s.size() > start && std::isdigit(static_cast<unsigned char>(s[hex ? start + 2 : start]));
  if (!digitsOnly || errno != 0 || end != s.c_str() + s.size()) cannotUnmarshal(n, s, "int");
  out = v;
}

void readStringList(const Node& n, std::vector<std::string>& out) {
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsSequence()) cannotUnmarshal(n, "", "[]string");
  out.clear();
  for (const auto& item : n) {
    std::string s;
    readString(item, s);
    out.push_back(std::move(s));
  }
}

// A record is a mapping; null gives the zero record.
bool recordNode(const Node& n, std::string_view into) {
  if (!n.IsDefined() || n.IsNull()) return false;
  if (!n.IsMap()) cannotUnmarshal(n, n.IsScalar() ? n.Scalar() : "", into);
  return true;
}

template <class T, class Fn>
void readOptRecord(const Node& n, std::optional<T>& out, std::string_view into, Fn&& decode) {
  if (!recordNode(n, into)) return;
  T v{};
  decode(n, v);
  out = std::move(v);
}

void decodeProxy(const Node& n, ProxyConfig& p) {
  readBool(n["enabled"], p.enabled);
  readInt(n["port"], p.port);
}

void decodeInspector(const Node& n, InspectorConfig& c) {
  readInt(n["max_entries"], c.maxEntries);
  readInt(n["max_body_size"], c.maxBodySize);
  readInt(n["body_memory_threshold"], c.bodyMemoryThreshold);
  readInt(n["body_memory_cap"], c.bodyMemoryCap);
  readInt(n["body_disk_cap"], c.bodyDiskCap);
}

void decodeMCP(const Node& n, MCPConfig& m) {
  readOptBool(n["enabled"], m.enabled);
  readOptBool(n["redact"], m.redact);
  readString(n["access"], m.access);
}

// Marks of `policy` keys whose value is an alias: the document tree resolves
// aliases, so only the event stream tells them apart.
using MarkSet = std::set<std::pair<int, int>>;

class AliasedPolicyFinder : public YAML::EventHandler {
 public:
  MarkSet found;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t) override { node(m, false, nullptr); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t) override { node(m, true, nullptr); }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t, const std::string& v) override {
    node(m, false, &v);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    node(m, false, nullptr);
    stack_.push_back({false});
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    node(m, false, nullptr);
    stack_.push_back({true});
  }
  void OnMapEnd() override { stack_.pop_back(); }

 private:
  struct Frame {
    bool isMap;
    bool expectKey = true;
    bool policyKey = false;
    std::pair<int, int> keyMark{};
  };
  void node(const YAML::Mark& m, bool alias, const std::string* scalar) {
    if (stack_.empty() || !stack_.back().isMap) return;
    Frame& f = stack_.back();
    if (f.expectKey) {
      f.policyKey = scalar && *scalar == "policy";
      f.keyMark = {m.line, m.column};
    } else if (f.policyKey && alias) {
      found.insert(f.keyMark);
    }
    f.expectKey = !f.expectKey;
  }
  std::vector<Frame> stack_;
};

MarkSet findAliasedPolicies(std::string_view text) {
  if (text.find('*') == std::string_view::npos) return {};
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  AliasedPolicyFinder finder;
  while (parser.HandleNextDocument(finder)) {
  }
  return std::move(finder.found);
}

[[noreturn]] void policyError(std::string msg) { throw Error(std::move(msg)); }

void readPolicyMatch(const Node& n, std::string_view key, std::optional<PolicyMatch>& out) {
  if (!n.IsMap()) policyError(fmt::format("Invalid policy: access.{} must be a mapping with allow/deny lists", key));
  PolicyMatch m;
  for (const auto& kv : n) {
    std::string k = kv.first.as<std::string>("");
    std::vector<std::string>* list = k == "allow" ? &m.allow : k == "deny" ? &m.deny : nullptr;
    if (!list) policyError(fmt::format("Unknown key {} in policy access.{}", goQuote(k), key));
    try {
      readStringList(kv.second, *list);
    } catch (const Error& e) {
      throw Error::wrap(fmt::format("Decoding policy access.{}.{}", key, k), e);
    }
  }
  out = std::move(m);
}

PolicyAccess readPolicyAccess(const Node& n) {
  if (!n.IsMap()) policyError("Invalid policy: access must be a mapping");
  PolicyAccess a;
  for (const auto& kv : n) {
    std::string k = kv.first.as<std::string>("");
    if (k == "who") {
      readString(kv.second, a.who);
    } else if (k == "password") {
      readString(kv.second, a.password);
    } else if (k == "ip") {
      readPolicyMatch(kv.second, k, a.ip);
    } else if (k == "user_agent") {
      readPolicyMatch(kv.second, k, a.userAgent);
    } else {
      policyError(fmt::format("Unknown key {} in policy access", goQuote(k)));
    }
  }
  return a;
}

// nullopt for no policy at all.
std::optional<PolicyRef> readPolicy(const Node& n, bool isAlias) {
  PolicyRef ref;
  if (isAlias) policyError("Invalid policy: expected a policy name or a mapping");
  if (n.IsMap()) {
    PolicyBody body;
    for (const auto& kv : n) {
      std::string k = kv.first.as<std::string>("");
      if (k != "access") policyError(fmt::format("Unknown key {} in policy", goQuote(k)));
      body.access = readPolicyAccess(kv.second);
    }
    ref.inlineBody = std::move(body);
    return ref;
  }
  if (n.IsNull()) return std::nullopt;
  if (n.IsScalar()) {
    ref.name = n.Scalar();
    return ref;
  }
  policyError("Invalid policy: expected a policy name or a mapping");
}

// A list of rules that also takes a one-line short form per item; a node
// that is not a sequence leaves the list empty.
template <class T, class Short, class Long>
void readEntries(const Node& n, std::vector<T>& out, std::string_view what, std::string_view shortSyntax,
                 Short&& fromShort, Long&& fromMapping) {
  if (!n.IsDefined() || !n.IsSequence()) return;
  for (const auto& item : n) {
    T entry{};
    if (item.IsScalar() || item.IsNull()) {
      std::string text = item.IsScalar() ? item.Scalar() : "";
      auto colon = text.find(':');
      if (colon == std::string::npos)
        throw errorf("Invalid {} short syntax {}: expected {}", what, goQuote(text), goQuote(shortSyntax));
      fromShort(entry, std::string_view(text).substr(0, colon), std::string_view(text).substr(colon + 1));
    } else {
      try {
        recordNode(item, fmt::format("{} entry", what));
        fromMapping(item, entry);
      } catch (const Error& e) {
        throw Error::wrap(fmt::format("Decoding {} entry", what), e);
      }
    }
    out.push_back(std::move(entry));
  }
}

void readHeaders(const Node& n, std::vector<HeaderEntry>& out) {
  readEntries(
      n, out, "header", "Name: value",
      [](HeaderEntry& h, std::string_view name, std::string_view value) {
        h.name = trimSpace(name);
        h.value = trimSpace(value);
        h.mode = "set";
      },
      [](const Node& item, HeaderEntry& h) {
        readString(item["name"], h.name);
        readString(item["value"], h.value);
        readString(item["mode"], h.mode);
        readOptBool(item["enabled"], h.enabled);
        if (h.mode.empty()) h.mode = "set";
      });
}

void readBasicAuth(const Node& n, std::vector<BasicAuth>& out) {
  readEntries(
      n, out, "basic_auth", "user:pass",
      [](BasicAuth& b, std::string_view user, std::string_view pass) {
        b.username = std::string(user);
        b.password = std::string(pass);
      },
      [](const Node& item, BasicAuth& b) {
        readString(item["username"], b.username);
        readString(item["password"], b.password);
        readOptBool(item["enabled"], b.enabled);
      });
}

void decodeSnapshot(const Node& n, SnapshotConfig& s) {
  readBool(n["enabled"], s.enabled);
  readBool(n["managed"], s.managed);
  readString(n["app_root"], s.appRoot);
  readString(n["folder"], s.folder);
  readString(n["published_at"], s.publishedAt);
}

Endpoint decodeEndpoint(const Node& n, const MarkSet& aliasedPolicies) {
  Endpoint e;
  if (!n.IsMap()) cannotUnmarshal(n, n.IsScalar() ? n.Scalar() : "", "endpoint");
  readString(n["provider"], e.provider);
  readString(n["url"], e.url);
  readString(n["scheme"], e.scheme);
  readString(n["protocol"], e.protocol);
  readOptBool(n["enabled"], e.enabled);
  readOptBool(n["proxy"], e.proxy);
  readOptBool(n["inspect"], e.inspect);
  readOptRecord(n["snapshot"], e.snapshot, "snapshot", decodeSnapshot);
  readHeaders(n["headers"], e.headers);
  readBasicAuth(n["basic_auth"], e.basicAuth);
  for (const auto& kv : n) {
    if (!kv.first.IsScalar() || kv.first.Scalar() != "policy") continue;
    const Node& value = kv.second;
    bool alias = aliasedPolicies.count({kv.first.Mark().line, kv.first.Mark().column}) > 0;
    try {
      e.policy = readPolicy(value, alias);
    } catch (const Error& err) {
      PolicyRef bad;
      bad.unparsedYAML = YAML::Dump(value);
      bad.parseError = err.message();
      e.policy = std::move(bad);
    }
    break;
  }
  return e;
}

Node loadDocument(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw errorf("yaml: {}", e.what());
  }
}

}  // namespace

DaemonConfig decodeDaemonConfigYAML(std::string_view text) {
  const Node root = loadDocument(text);
  DaemonConfig c;
  if (!recordNode(root, "daemon config")) return c;
  readString(root["account-key"], c.accountKey);
  readString(root["device-id"], c.deviceId);
  readString(root["device-name"], c.deviceName);
  readString(root["terms-version"], c.termsVersion);
  readOptBool(root["usage-data-allowed"], c.usageDataAllowed);
  readOptRecord(root["proxy_http"], c.proxyHttp, "proxy config", decodeProxy);
  readOptRecord(root["proxy_https"], c.proxyHttps, "proxy config", decodeProxy);
  readOptRecord(root["inspector"], c.inspector, "inspector config", decodeInspector);
  readOptRecord(root["mcp"], c.mcp, "mcp config", decodeMCP);
  return c;
}

Project decodeProjectYAML(std::string_view text) {
  const Node root = loadDocument(text);
  Project p;
  if (!recordNode(root, "project")) return p;
  MarkSet aliased = findAliasedPolicies(text);
  readString(root["name"], p.name);
  readString(root["icon"], p.icon);
  const Node services = root["services"];
  if (!recordNode(services, "services")) return p;
  for (const auto& kv : services) {
    std::string id;
    readString(kv.first, id);
    Service s;
    if (recordNode(kv.second, "service")) {
      readString(kv.second["name"], s.name);
      readString(kv.second["target"], s.target);
      const Node endpoints = kv.second["endpoints"];
      if (endpoints.IsDefined() && !endpoints.IsNull()) {
        if (!endpoints.IsSequence()) cannotUnmarshal(endpoints, "", "[]endpoint");
        for (const auto& item : endpoints) s.endpoints.push_back(decodeEndpoint(item, aliased));
      }
    }
    p.services[id] = std::move(s);
  }
  return p;
}

// ---- writing ----

bool yamlNeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (s == "~" || s == "null" || s == "Null" || s == "NULL" || s == "<<" || s == "=") return true;
  if (boolWord(s, false)) return true;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digit(s[0])) return true;
  if ((s[0] == '+' || s[0] == '-' || s[0] == '.') && s.size() > 1 && (digit(s[1]) || s[1] == '.')) return true;
  std::string lower = toLower(s);
  for (std::string_view special : {".inf", "+.inf", "-.inf", ".nan"})
    if (lower == special) return true;
  return false;
}

namespace {

void emitString(YAML::Emitter& out, const std::string& s) {
  if (yamlNeedsQuotes(s)) out << YAML::DoubleQuoted;
  out << s;
}

struct MapWriter {
  YAML::Emitter& out;
  void str(const char* key, const std::string& v, bool always = false) {
    if (v.empty() && !always) return;
    out << YAML::Key << key << YAML::Value;
    emitString(out, v);
  }
  void boolean(const char* key, bool v) { out << YAML::Key << key << YAML::Value << v; }
  void optBool(const char* key, const std::optional<bool>& v) {
    if (v) boolean(key, *v);
  }
  void integer(const char* key, int64_t v) {
    if (v != 0) out << YAML::Key << key << YAML::Value << static_cast<long long>(v);
  }
  void strings(const char* key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    out << YAML::Key << key << YAML::Value << YAML::BeginSeq;
    for (const auto& s : v) emitString(out, s);
    out << YAML::EndSeq;
  }
  template <class T, class Fn>
  void record(const char* key, const std::optional<T>& v, Fn&& write) {
    if (!v) return;
    out << YAML::Key << key << YAML::Value << YAML::BeginMap;
    write(MapWriter{out}, *v);
    out << YAML::EndMap;
  }
};

void writeProxy(MapWriter w, const ProxyConfig& p) {
  w.boolean("enabled", p.enabled);
  w.integer("port", p.port);
}

void writeMatch(MapWriter w, const PolicyMatch& m) {
  w.strings("allow", m.allow);
  w.strings("deny", m.deny);
}

void writeBody(MapWriter w, const PolicyBody& b) {
  w.record("access", b.access, [](MapWriter w, const PolicyAccess& a) {
    w.str("who", a.who);
    w.str("password", a.password);
    w.record("ip", a.ip, writeMatch);
    w.record("user_agent", a.userAgent, writeMatch);
  });
}

void writePolicy(YAML::Emitter& out, const PolicyRef& p) {
  if (p.unparsed()) {
    out << YAML::Load(p.unparsedYAML);
  } else if (p.inlineBody) {
    out << YAML::BeginMap;
    writeBody(MapWriter{out}, *p.inlineBody);
    out << YAML::EndMap;
  } else {
    emitString(out, p.name);
  }
}

void writeEndpoint(YAML::Emitter& out, const Endpoint& e) {
  out << YAML::BeginMap;
  MapWriter w{out};
  w.str("provider", e.provider);
  w.str("url", e.url);
  w.str("scheme", e.scheme);
  w.str("protocol", e.protocol);
  w.optBool("enabled", e.enabled);
  w.optBool("proxy", e.proxy);
  w.optBool("inspect", e.inspect);
  w.record("snapshot", e.snapshot, [](MapWriter w, const SnapshotConfig& s) {
    w.boolean("enabled", s.enabled);
    if (s.managed) w.boolean("managed", true);
    w.str("app_root", s.appRoot);
    w.str("folder", s.folder);
    w.str("published_at", s.publishedAt);
  });
  if (!e.headers.empty()) {
    out << YAML::Key << "headers" << YAML::Value << YAML::BeginSeq;
    for (const auto& h : e.headers) {
      out << YAML::BeginMap;
      MapWriter hw{out};
      hw.str("name", h.name, true);
      hw.str("value", h.value);
      hw.str("mode", h.mode);
      hw.optBool("enabled", h.enabled);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  if (!e.basicAuth.empty()) {
    out << YAML::Key << "basic_auth" << YAML::Value << YAML::BeginSeq;
    for (const auto& b : e.basicAuth) {
      out << YAML::BeginMap;
      MapWriter bw{out};
      bw.str("username", b.username, true);
      bw.str("password", b.password, true);
      bw.optBool("enabled", b.enabled);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  if (e.policy) {
    out << YAML::Key << "policy" << YAML::Value;
    writePolicy(out, *e.policy);
  }
  out << YAML::EndMap;
}

std::string finish(YAML::Emitter& out) {
  if (!out.good()) throw errorf("yaml: {}", out.GetLastError());
  std::string s = out.c_str();
  s.push_back('\n');
  return s;
}

}  // namespace

std::string encodeDaemonConfigYAML(const DaemonConfig& c) {
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap;
  MapWriter w{out};
  w.str("account-key", c.accountKey);
  w.str("device-id", c.deviceId);
  w.str("device-name", c.deviceName);
  w.str("terms-version", c.termsVersion);
  w.optBool("usage-data-allowed", c.usageDataAllowed);
  w.record("proxy_http", c.proxyHttp, writeProxy);
  w.record("proxy_https", c.proxyHttps, writeProxy);
  w.record("inspector", c.inspector, [](MapWriter w, const InspectorConfig& i) {
    w.integer("max_entries", i.maxEntries);
    w.integer("max_body_size", i.maxBodySize);
    w.integer("body_memory_threshold", i.bodyMemoryThreshold);
    w.integer("body_memory_cap", i.bodyMemoryCap);
    w.integer("body_disk_cap", i.bodyDiskCap);
  });
  w.record("mcp", c.mcp, [](MapWriter w, const MCPConfig& m) {
    w.optBool("enabled", m.enabled);
    w.optBool("redact", m.redact);
    w.str("access", m.access);
  });
  out << YAML::EndMap;
  return finish(out);
}

std::string encodeProjectYAML(const Project& p) {
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap;
  MapWriter w{out};
  w.str("name", p.name);
  w.str("icon", p.icon);
  out << YAML::Key << "services" << YAML::Value;
  if (p.services.empty()) out << YAML::Flow;
  out << YAML::BeginMap;
  for (const auto& [id, s] : p.services) {  // std::map: sorted ids
    out << YAML::Key;
    emitString(out, id);
    out << YAML::Value << YAML::BeginMap;
    MapWriter sw{out};
    sw.str("name", s.name);
    sw.str("target", s.target, true);
    if (!s.endpoints.empty()) {
      out << YAML::Key << "endpoints" << YAML::Value << YAML::BeginSeq;
      for (const auto& e : s.endpoints) writeEndpoint(out, e);
      out << YAML::EndSeq;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndMap << YAML::EndMap;
  return finish(out);
}

}  // namespace wendrift::configstore
