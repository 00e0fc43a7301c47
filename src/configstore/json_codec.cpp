#include "configstore/json_codec.hpp"

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/params.hpp"

namespace wendrift::configstore {

namespace {

using params::kindName;

[[noreturn]] void mismatch(const bj::value& v, std::string_view field, std::string_view type) {
  throw errorf("json: cannot unmarshal {} into field {} of type {}", kindName(v), field, type);
}

const bj::object& asObject(const bj::value& v, std::string_view type) {
  if (!v.is_object()) throw errorf("json: cannot unmarshal {} into value of type {}", kindName(v), type);
  return v.get_object();
}

// Reads the members of one record; null and missing members leave the field
// as it is.
class Fields {
 public:
  Fields(const bj::value& v, std::string_view type) : o_(asObject(v, type)) {}

  void str(const char* key, std::string& out) const {
    if (auto* v = get(key)) {
      if (!v->is_string()) mismatch(*v, key, "string");
      out = std::string(v->get_string());
    }
  }
  void boolean(const char* key, bool& out) const {
    if (auto* v = get(key)) {
      if (!v->is_bool()) mismatch(*v, key, "bool");
      out = v->get_bool();
    }
  }
  void optBool(const char* key, std::optional<bool>& out) const {
    bool b = false;
    if (get(key)) {
      boolean(key, b);
      out = b;
    }
  }
  void integer(const char* key, int64_t& out) const {
    if (auto* v = get(key)) {
      if (v->is_int64()) {
        out = v->get_int64();
      } else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) {
        out = int64_t(v->get_uint64());
      } else if (v->is_double() && v->get_double() == double(int64_t(v->get_double()))) {
        out = int64_t(v->get_double());
      } else {
        mismatch(*v, key, "int");
      }
    }
  }
  template <class T>
  void list(const char* key, std::vector<T>& out) const {
    if (auto* v = get(key)) {
      if (!v->is_array()) mismatch(*v, key, "array");
      out.clear();
      for (const auto& item : v->get_array()) out.push_back(bj::value_to<T>(item));
    }
  }
  template <class T>
  void record(const char* key, std::optional<T>& out) const {
    if (auto* v = get(key)) out = bj::value_to<T>(*v);
  }
  const bj::value* get(const char* key) const {
    auto it = o_.find(key);
    if (it == o_.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }

 private:
  const bj::object& o_;
};

// Builds one record's object in declared order.
class Out {
 public:
  explicit Out(bj::value& jv) : o_(jv.emplace_object()) {}
  Out& str(const char* key, const std::string& v, bool omitEmpty = true) {
    if (!omitEmpty || !v.empty()) o_[key] = v;
    return *this;
  }
  Out& boolean(const char* key, bool v) {
    o_[key] = v;
    return *this;
  }
  Out& optBool(const char* key, const std::optional<bool>& v) {
    if (v) o_[key] = *v;
    return *this;
  }
  Out& integer(const char* key, int64_t v, bool omitZero) {
    if (!omitZero || v != 0) o_[key] = v;
    return *this;
  }
  template <class T>
  Out& list(const char* key, const std::vector<T>& v) {
    if (!v.empty()) o_[key] = bj::value_from(v);
    return *this;
  }
  template <class T>
  Out& record(const char* key, const std::optional<T>& v) {
    if (v) o_[key] = bj::value_from(*v);
    return *this;
  }
  bj::object& object() { return o_; }

 private:
  bj::object& o_;
};

}  // namespace

void tag_invoke(bj::value_from_tag, bj::value& jv, const ProxyConfig& v) {
  Out(jv).boolean("enabled", v.enabled).integer("port", v.port, false);
}
ProxyConfig tag_invoke(bj::value_to_tag<ProxyConfig>, const bj::value& jv) {
  ProxyConfig v;
  Fields f(jv, "ProxyConfig");
  f.boolean("enabled", v.enabled);
  f.integer("port", v.port);
  return v;
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const InspectorConfig& v) {
  Out(jv)
      .integer("max_entries", v.maxEntries, true)
      .integer("max_body_size", v.maxBodySize, true)
      .integer("body_memory_threshold", v.bodyMemoryThreshold, true)
      .integer("body_memory_cap", v.bodyMemoryCap, true)
      .integer("body_disk_cap", v.bodyDiskCap, true);
}
InspectorConfig tag_invoke(bj::value_to_tag<InspectorConfig>, const bj::value& jv) {
  InspectorConfig v;
  Fields f(jv, "InspectorConfig");
  f.integer("max_entries", v.maxEntries);
  f.integer("max_body_size", v.maxBodySize);
  f.integer("body_memory_threshold", v.bodyMemoryThreshold);
  f.integer("body_memory_cap", v.bodyMemoryCap);
  f.integer("body_disk_cap", v.bodyDiskCap);
  return v;
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const MCPConfig& v) {
  Out(jv).optBool("enabled", v.enabled).optBool("redact", v.redact).str("access", v.access);
}
MCPConfig tag_invoke(bj::value_to_tag<MCPConfig>, const bj::value& jv) {
  MCPConfig v;
  Fields f(jv, "MCPConfig");
  f.optBool("enabled", v.enabled);
  f.optBool("redact", v.redact);
  f.str("access", v.access);
  return v;
}

// The account key has no JSON form.
void tag_invoke(bj::value_from_tag, bj::value& jv, const DaemonConfig& v) {
  Out(jv)
      .str("device_id", v.deviceId)
      .str("device_name", v.deviceName)
      .str("terms_version", v.termsVersion)
      .optBool("usage_data_allowed", v.usageDataAllowed)
      .record("proxy_http", v.proxyHttp)
      .record("proxy_https", v.proxyHttps)
      .record("inspector", v.inspector)
      .record("mcp", v.mcp);
}
DaemonConfig tag_invoke(bj::value_to_tag<DaemonConfig>, const bj::value& jv) {
  DaemonConfig v;
  Fields f(jv, "DaemonConfig");
  f.str("device_id", v.deviceId);
  f.str("device_name", v.deviceName);
  f.str("terms_version", v.termsVersion);
  f.optBool("usage_data_allowed", v.usageDataAllowed);
  f.record("proxy_http", v.proxyHttp);
  f.record("proxy_https", v.proxyHttps);
  f.record("inspector", v.inspector);
  f.record("mcp", v.mcp);
  return v;
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const HeaderEntry& v) {
  Out(jv).str("name", v.name, false).str("value", v.value, false).str("mode", v.mode).boolean(
      "enabled", isEnabled(v.enabled));
}
HeaderEntry tag_invoke(bj::value_to_tag<HeaderEntry>, const bj::value& jv) {
  HeaderEntry v;
  Fields f(jv, "HeaderEntry");
  f.str("name", v.name);
  f.str("value", v.value);
  f.str("mode", v.mode);
  f.optBool("enabled", v.enabled);
  return v;
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const BasicAuth& v) {
  Out(jv).str("username", v.username, false).str("password", v.password, false).boolean(
      "enabled", isEnabled(v.enabled));
}
BasicAuth tag_invoke(bj::value_to_tag<BasicAuth>, const bj::value& jv) {
  BasicAuth v;
  Fields f(jv, "BasicAuth");
  f.str("username", v.username);
  f.str("password", v.password);
  f.optBool("enabled", v.enabled);
  return v;
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const SnapshotConfig& v) {
  Out(jv)
      .boolean("enabled", v.enabled)
      .boolean("managed", v.managed)
      .str("app_root", v.appRoot)
      .str("folder", v.folder)
      .str("published_at", v.publishedAt);
}
SnapshotConfig tag_invoke(bj::value_to_tag<SnapshotConfig>, const bj::value& jv) {
  SnapshotConfig v;
  Fields f(jv, "SnapshotConfig");
  f.boolean("enabled", v.enabled);
  f.boolean("managed", v.managed);
  f.str("app_root", v.appRoot);
  f.str("folder", v.folder);
  f.str("published_at", v.publishedAt);
  return v;
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const PolicyMatch& v) {
  Out(jv).list("allow", v.allow).list("deny", v.deny);
}
PolicyMatch tag_invoke(bj::value_to_tag<PolicyMatch>, const bj::value& jv) {
  PolicyMatch v;
  Fields f(jv, "PolicyMatch");
  f.list("allow", v.allow);
  f.list("deny", v.deny);
  return v;
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const PolicyAccess& v) {
  Out(jv).str("who", v.who).str("password", v.password).record("ip", v.ip).record("user_agent", v.userAgent);
}
PolicyAccess tag_invoke(bj::value_to_tag<PolicyAccess>, const bj::value& jv) {
  PolicyAccess v;
  Fields f(jv, "PolicyAccess");
  f.str("who", v.who);
  f.str("password", v.password);
  f.record("ip", v.ip);
  f.record("user_agent", v.userAgent);
  return v;
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const PolicyBody& v) { Out(jv).record("access", v.access); }
PolicyBody tag_invoke(bj::value_to_tag<PolicyBody>, const bj::value& jv) {
  PolicyBody v;
  Fields(jv, "PolicyBody").record("access", v.access);
  return v;
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const PolicyRef& v) {
  if (v.inlineBody) {
    Out(jv).record("inline", v.inlineBody);
  } else {
    Out(jv).str("ref", v.name, false);
  }
}
PolicyRef tag_invoke(bj::value_to_tag<PolicyRef>, const bj::value& jv) {
  PolicyRef v;
  Fields f(jv, "PolicyRef");
  f.str("ref", v.name);
  f.record("inline", v.inlineBody);
  if (v.name.empty() == !v.inlineBody.has_value()) throw Error("Policy must be exactly one of ref or inline");
  return v;
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const Endpoint& v) {
  Out(jv)
      .str("provider", v.provider)
      .str("url", v.url)
      .str("scheme", v.scheme)
      .str("protocol", v.protocol)
      .boolean("enabled", isEnabled(v.enabled))
      .optBool("proxy", v.proxy)
      .boolean("inspect", isEnabled(v.inspect))
      .record("snapshot", v.snapshot)
      .list("headers", v.headers)
      .list("basic_auth", v.basicAuth)
      .record("policy", v.policy);
}
Endpoint tag_invoke(bj::value_to_tag<Endpoint>, const bj::value& jv) {
  Endpoint v;
  Fields f(jv, "Endpoint");
  f.str("provider", v.provider);
  f.str("url", v.url);
  f.str("scheme", v.scheme);
  f.str("protocol", v.protocol);
  f.optBool("enabled", v.enabled);
  f.optBool("proxy", v.proxy);
  f.optBool("inspect", v.inspect);
  f.record("snapshot", v.snapshot);
  f.list("headers", v.headers);
  f.list("basic_auth", v.basicAuth);
  f.record("policy", v.policy);
  return v;
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const Service& v) {
  Out(jv).str("name", v.name).str("target", v.target, false).list("endpoints", v.endpoints);
}
Service tag_invoke(bj::value_to_tag<Service>, const bj::value& jv) {
  Service v;
  Fields f(jv, "Service");
  f.str("name", v.name);
  f.str("target", v.target);
  f.list("endpoints", v.endpoints);
  return v;
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const Project& v) {
  Out out(jv);
  out.str("name", v.name).str("icon", v.icon);
  bj::object services;
  for (const auto& [id, s] : v.services) services[id] = bj::value_from(s);  // sorted ids
  out.object()["services"] = std::move(services);
}
Project tag_invoke(bj::value_to_tag<Project>, const bj::value& jv) {
  Project v;
  Fields f(jv, "Project");
  f.str("name", v.name);
  f.str("icon", v.icon);
  if (auto* s = f.get("services")) {
    if (!s->is_object()) mismatch(*s, "services", "object");
    for (const auto& kv : s->get_object()) v.services[std::string(kv.key())] = bj::value_to<Service>(kv.value());
  }
  return v;
}

}  // namespace wendrift::configstore
