#include "modules/tunnel/backend/records.hpp"

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/params.hpp"

namespace wendrift::tunnel {

namespace {

// Decoding follows the usual JSON reader rules: unknown keys and null
// values are skipped, a value of the wrong type fails.
class Reader {
 public:
  explicit Reader(const bj::value& v) {
    if (v.is_null()) return;
    if (!v.is_object()) throw Error(fmt::format("cannot decode {} as an object", params::kindName(v)));
    o_ = &v.as_object();
  }
  std::string str(std::string_view key) const {
    auto* v = get(key);
    if (!v) return {};
    if (!v->is_string()) throw mismatch(key, *v, "string");
    return std::string(v->as_string());
  }
  std::int64_t int64(std::string_view key) const {
    auto* v = get(key);
    if (!v) return 0;
    if (v->is_int64()) return v->as_int64();
    throw mismatch(key, *v, "int64");
  }
  bool boolean(std::string_view key) const {
    auto* v = get(key);
    if (!v) return false;
    if (!v->is_bool()) throw mismatch(key, *v, "bool");
    return v->as_bool();
  }
  std::vector<std::string> strings(std::string_view key) const {
    std::vector<std::string> out;
    auto* v = get(key);
    if (!v) return out;
    if (!v->is_array()) throw mismatch(key, *v, "[]string");
    for (auto& item : v->as_array()) {
      if (!item.is_string()) throw mismatch(key, item, "string");
      out.emplace_back(item.as_string());
    }
    return out;
  }
  bj::value any(std::string_view key) const {
    auto* v = o_ ? o_->if_contains(key) : nullptr;
    return v ? *v : bj::value();
  }
  template <class T>
  std::optional<T> record(std::string_view key) const {
    auto* v = get(key);
    if (!v) return std::nullopt;
    return bj::value_to<T>(*v);
  }

 private:
  const bj::value* get(std::string_view key) const {
    auto* v = o_ ? o_->if_contains(key) : nullptr;
    return v && !v->is_null() ? v : nullptr;
  }
  static Error mismatch(std::string_view key, const bj::value& v, std::string_view want) {
    return Error(fmt::format("cannot decode {} into field {} of type {}", params::kindName(v), key, want));
  }
  const bj::object* o_ = nullptr;
};

// Writes keys in call order; omit() leaves out empty values.
class Writer {
 public:
  explicit Writer(bj::value& v) : o_(v.emplace_object()) {}
  template <class T>
  void put(std::string_view key, const T& v) {
    o_[key] = bj::value_from(v);
  }
  void omit(std::string_view key, const std::string& s) {
    if (!s.empty()) o_[key] = s;
  }
  void omit(std::string_view key, const std::vector<std::string>& l) {
    if (!l.empty()) o_[key] = bj::value_from(l);
  }
  template <class T>
  void omit(std::string_view key, const std::optional<T>& r) {
    if (r) o_[key] = bj::value_from(*r);
  }

 private:
  bj::object& o_;
};

bj::value strings(const std::vector<std::string>& l) { return bj::value_from(l); }

}  // namespace

void tag_invoke(const bj::value_from_tag&, bj::value& v, const EdgeServer& r) {
  Writer w(v);
  w.put("id", r.id);
  w.put("hostname", r.hostname);
  w.put("region", r.region);
}
EdgeServer tag_invoke(const bj::value_to_tag<EdgeServer>&, const bj::value& v) {
  Reader r(v);
  return EdgeServer{r.str("id"), r.str("hostname"), r.str("region"), {}, {}};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const TunnelOpts& r) {
  Writer w(v);
  w.omit("subdomain_hint", r.subdomainHint);
  w.omit("tunnel_url", r.tunnelURL);
  w.omit("protocol", r.protocol);
  w.omit("edge_id", r.edgeID);
}
TunnelOpts tag_invoke(const bj::value_to_tag<TunnelOpts>&, const bj::value& v) {
  Reader r(v);
  return TunnelOpts{r.str("subdomain_hint"), r.str("tunnel_url"), r.str("protocol"), r.str("edge_id"), {}};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const TunnelRegistration& r) {
  Writer w(v);
  w.put("tunnel_url", r.tunnelURL);
  w.put("otp", r.otp);
  w.omit("edge_server", r.edgeServer);
}
TunnelRegistration tag_invoke(const bj::value_to_tag<TunnelRegistration>&, const bj::value& v) {
  Reader r(v);
  return TunnelRegistration{r.str("tunnel_url"), r.str("otp"), r.record<EdgeServer>("edge_server")};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const SnapshotCreation& r) {
  Writer w(v);
  w.put("version", r.version);
  w.put("upload_url", r.uploadURL);
  w.put("expires_in", r.expiresIn);
}
SnapshotCreation tag_invoke(const bj::value_to_tag<SnapshotCreation>&, const bj::value& v) {
  Reader r(v);
  return SnapshotCreation{r.str("version"), r.str("upload_url"), r.int64("expires_in")};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const NamedPolicy& r) {
  Writer w(v);
  w.put("policy_id", r.policyID);
  w.put("name", r.name);
  w.put("source", r.source);
  w.put("who", r.who);
  w.put("version", r.version);
  w.omit("link_token", r.linkToken);
  w.put("attached_urls", r.attachedURLs.empty() ? bj::value() : strings(r.attachedURLs));
  w.put("created_at", r.createdAt);
  w.put("updated_at", r.updatedAt);
}
NamedPolicy tag_invoke(const bj::value_to_tag<NamedPolicy>&, const bj::value& v) {
  Reader r(v);
  return NamedPolicy{r.str("policy_id"), r.str("name"),       r.any("source"),
                     r.str("who"),       r.str("version"),    r.str("link_token"),
                     r.strings("attached_urls"), r.str("created_at"), r.str("updated_at")};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const PolicyCreated& r) {
  Writer w(v);
  w.put("policy_id", r.policyID);
  w.put("name", r.name);
  w.put("version", r.version);
  w.put("who", r.who);
  w.omit("link_token", r.linkToken);
}
PolicyCreated tag_invoke(const bj::value_to_tag<PolicyCreated>&, const bj::value& v) {
  Reader r(v);
  return PolicyCreated{r.str("policy_id"), r.str("name"), r.str("version"), r.str("who"), r.str("link_token")};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const PolicyResult& r) {
  Writer w(v);
  w.put("version", r.version);
  w.put("who", r.who);
  w.omit("link_token", r.linkToken);
}
PolicyResult tag_invoke(const bj::value_to_tag<PolicyResult>&, const bj::value& v) {
  Reader r(v);
  return PolicyResult{r.str("version"), r.str("who"), r.str("link_token")};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const PolicyAttachment& r) {
  Writer w(v);
  w.put("tunnel_url", r.tunnelURL);
  w.put("inline", r.isInline);
  w.omit("policy_id", r.policyID);
  w.omit("policy_name", r.policyName);
  w.put("version", r.version);
  w.put("who", r.who);
  w.omit("link_token", r.linkToken);
}
PolicyAttachment tag_invoke(const bj::value_to_tag<PolicyAttachment>&, const bj::value& v) {
  Reader r(v);
  return PolicyAttachment{r.str("tunnel_url"), r.boolean("inline"), r.str("policy_id"), r.str("policy_name"),
                          r.str("version"),    r.str("who"),        r.str("link_token")};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const PolicyRotated& r) {
  Writer w(v);
  w.put("link_token", r.linkToken);
  w.put("version", r.version);
}
PolicyRotated tag_invoke(const bj::value_to_tag<PolicyRotated>&, const bj::value& v) {
  Reader r(v);
  return PolicyRotated{r.str("link_token"), r.str("version")};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const CommentsOwnerToken& r) {
  Writer w(v);
  w.put("token", r.token);
  w.put("expires_in", r.expiresIn);
}
CommentsOwnerToken tag_invoke(const bj::value_to_tag<CommentsOwnerToken>&, const bj::value& v) {
  Reader r(v);
  return CommentsOwnerToken{r.str("token"), r.int64("expires_in")};
}

}  // namespace wendrift::tunnel
