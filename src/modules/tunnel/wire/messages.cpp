#include "modules/tunnel/wire/messages.hpp"

#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/error.hpp"

namespace wendrift::tunnel::wire {

namespace bj = boost::json;

std::string tunnelKeyFromRequestId(const std::string& requestId) {
  std::string_view prefix = kRegisterIdPrefix;
  if (requestId.starts_with(prefix)) return requestId.substr(prefix.size());
  return requestId;
}

std::string registerRequestId(const std::string& tunnelKey) { return kRegisterIdPrefix + tunnelKey; }

std::string pingRequestId(std::uint64_t n) { return kPingIdPrefix + std::to_string(n); }

namespace {

// Writes a record's members in declared order, leaving out the optional
// ones that are empty.
class Writer {
 public:
  explicit Writer(bj::value& v) : o_(v.emplace_object()) {}
  Writer& str(std::string_view key, const std::string& s) {
    o_[key] = s;
    return *this;
  }
  Writer& optStr(std::string_view key, const std::string& s) {
    if (!s.empty()) o_[key] = s;
    return *this;
  }
  Writer& u32(std::string_view key, std::uint32_t n) {
    o_[key] = n;
    return *this;
  }
  Writer& optBool(std::string_view key, bool b) {
    if (b) o_[key] = true;
    return *this;
  }
  Writer& optMap(std::string_view key, const std::map<std::string, std::string>& m) {
    if (m.empty()) return *this;
    bj::object& inner = o_[key].emplace_object();
    for (const auto& [k, val] : m) inner[k] = val;
    return *this;
  }

 private:
  bj::object& o_;
};

// Reads members leniently: missing or null keys keep their zero value, a
// value of the wrong type is an error.
class Reader {
 public:
  Reader(const bj::value& v, std::string_view record) : record_(record) {
    if (v.is_null()) return;
    if (!v.is_object()) throw mismatch("", v, "object");
    o_ = &v.get_object();
  }
  Reader& str(std::string_view key, std::string& out) {
    if (auto* v = find(key)) {
      if (!v->is_string()) throw mismatch(key, *v, "string");
      out = std::string(v->get_string());
    }
    return *this;
  }
  Reader& u32(std::string_view key, std::uint32_t& out) {
    if (auto* v = find(key)) {
      std::uint64_t n = 0;
      if (v->is_uint64())
        n = v->get_uint64();
      else if (v->is_int64() && v->get_int64() >= 0)
        n = static_cast<std::uint64_t>(v->get_int64());
      else
        throw mismatch(key, *v, "uint32");
      if (n > std::numeric_limits<std::uint32_t>::max()) throw mismatch(key, *v, "uint32");
      out = static_cast<std::uint32_t>(n);
    }
    return *this;
  }
  Reader& boolean(std::string_view key, bool& out) {
    if (auto* v = find(key)) {
      if (!v->is_bool()) throw mismatch(key, *v, "bool");
      out = v->get_bool();
    }
    return *this;
  }
  Reader& map(std::string_view key, std::map<std::string, std::string>& out) {
    if (auto* v = find(key)) {
      if (!v->is_object()) throw mismatch(key, *v, "map[string]string");
      for (const auto& m : v->get_object()) {
        if (!m.value().is_string()) throw mismatch(key, m.value(), "string");
        out[std::string(m.key())] = std::string(m.value().get_string());
      }
    }
    return *this;
  }

 private:
  const bj::value* find(std::string_view key) const {
    if (!o_) return nullptr;
    auto it = o_->find(key);
    if (it == o_->end() || it->value().is_null()) return nullptr;
    return &it->value();
  }
  Error mismatch(std::string_view key, const bj::value& v, std::string_view want) const {
    std::string field = key.empty() ? std::string(record_) : fmt::format("{}.{}", record_, key);
    return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", bj::to_string(v.kind()), field, want));
  }
  std::string_view record_;
  const bj::object* o_ = nullptr;
};

}  // namespace

void tag_invoke(bj::value_from_tag, bj::value& v, const ConnectRequest& r) {
  Writer(v)
      .u32("protocol_version", r.protocolVersion)
      .str("credential", r.credential)
      .optStr("client_version", r.clientVersion)
      .optStr("client_os", r.clientOs);
}
ConnectRequest tag_invoke(bj::value_to_tag<ConnectRequest>, const bj::value& v) {
  ConnectRequest r;
  r.protocolVersion = 0;
  Reader(v, "ConnectRequest")
      .u32("protocol_version", r.protocolVersion)
      .str("credential", r.credential)
      .str("client_version", r.clientVersion)
      .str("client_os", r.clientOs);
  return r;
}

void tag_invoke(bj::value_from_tag, bj::value& v, const ConnectResponse& r) {
  Writer(v)
      .str("status", r.status)
      .u32("protocol_version", r.protocolVersion)
      .optStr("connection_id", r.connectionId)
      .optStr("edge_region", r.edgeRegion)
      .optStr("error", r.error);
}
ConnectResponse tag_invoke(bj::value_to_tag<ConnectResponse>, const bj::value& v) {
  ConnectResponse r;
  Reader(v, "ConnectResponse")
      .str("status", r.status)
      .u32("protocol_version", r.protocolVersion)
      .str("connection_id", r.connectionId)
      .str("edge_region", r.edgeRegion)
      .str("error", r.error);
  return r;
}

void tag_invoke(bj::value_from_tag, bj::value& v, const TunnelRegisterRequest& r) {
  Writer(v).str("otp", r.otp).str("credential", r.credential).optStr("tunnel_url", r.tunnelUrl);
}
TunnelRegisterRequest tag_invoke(bj::value_to_tag<TunnelRegisterRequest>, const bj::value& v) {
  TunnelRegisterRequest r;
  Reader(v, "TunnelRegisterRequest").str("otp", r.otp).str("credential", r.credential).str("tunnel_url", r.tunnelUrl);
  return r;
}

void tag_invoke(bj::value_from_tag, bj::value& v, const TunnelRegisteredResponse& r) {
  Writer(v).str("tunnel_url", r.tunnelUrl).str("protocol", r.protocol);
}
TunnelRegisteredResponse tag_invoke(bj::value_to_tag<TunnelRegisteredResponse>, const bj::value& v) {
  TunnelRegisteredResponse r;
  Reader(v, "TunnelRegisteredResponse").str("tunnel_url", r.tunnelUrl).str("protocol", r.protocol);
  return r;
}

void tag_invoke(bj::value_from_tag, bj::value& v, const TunnelRejectedResponse& r) {
  Writer(v)
      .optStr("tunnel_url", r.tunnelUrl)
      .str("error", r.error)
      .optStr("code", r.code)
      .optBool("fatal", r.fatal)
      .optStr("link_url", r.linkUrl)
      .optStr("link_label", r.linkLabel);
}
TunnelRejectedResponse tag_invoke(bj::value_to_tag<TunnelRejectedResponse>, const bj::value& v) {
  TunnelRejectedResponse r;
  Reader(v, "TunnelRejectedResponse")
      .str("tunnel_url", r.tunnelUrl)
      .str("error", r.error)
      .str("code", r.code)
      .boolean("fatal", r.fatal)
      .str("link_url", r.linkUrl)
      .str("link_label", r.linkLabel);
  return r;
}

void tag_invoke(bj::value_from_tag, bj::value& v, const TunnelDeregisterRequest& r) {
  Writer(v).str("tunnel_url", r.tunnelUrl);
}
TunnelDeregisterRequest tag_invoke(bj::value_to_tag<TunnelDeregisterRequest>, const bj::value& v) {
  TunnelDeregisterRequest r;
  Reader(v, "TunnelDeregisterRequest").str("tunnel_url", r.tunnelUrl);
  return r;
}

void tag_invoke(bj::value_from_tag, bj::value& v, const TunnelDeregisteredResponse& r) {
  Writer(v).str("tunnel_url", r.tunnelUrl);
}
TunnelDeregisteredResponse tag_invoke(bj::value_to_tag<TunnelDeregisteredResponse>, const bj::value& v) {
  TunnelDeregisteredResponse r;
  Reader(v, "TunnelDeregisteredResponse").str("tunnel_url", r.tunnelUrl);
  return r;
}

void tag_invoke(bj::value_from_tag, bj::value& v, const TunnelStatusMessage& r) {
  Writer(v).str("tunnel_url", r.tunnelUrl).str("status", r.status).optMap("detail", r.detail);
}
TunnelStatusMessage tag_invoke(bj::value_to_tag<TunnelStatusMessage>, const bj::value& v) {
  TunnelStatusMessage r;
  Reader(v, "TunnelStatusMessage").str("tunnel_url", r.tunnelUrl).str("status", r.status).map("detail", r.detail);
  return r;
}

void tag_invoke(bj::value_from_tag, bj::value& v, const TunnelForceCloseMessage& r) {
  Writer(v).str("tunnel_url", r.tunnelUrl).str("reason", r.reason).optStr("code", r.code);
}
TunnelForceCloseMessage tag_invoke(bj::value_to_tag<TunnelForceCloseMessage>, const bj::value& v) {
  TunnelForceCloseMessage r;
  Reader(v, "TunnelForceCloseMessage").str("tunnel_url", r.tunnelUrl).str("reason", r.reason).str("code", r.code);
  return r;
}

void tag_invoke(bj::value_from_tag, bj::value& v, const ErrorMessage& r) {
  Writer(v).str("code", r.code).str("message", r.message);
}
ErrorMessage tag_invoke(bj::value_to_tag<ErrorMessage>, const bj::value& v) {
  ErrorMessage r;
  Reader(v, "ErrorMessage").str("code", r.code).str("message", r.message);
  return r;
}

}  // namespace wendrift::tunnel::wire
