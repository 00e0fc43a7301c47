#include "models/endpoint_state.hpp"

#include <boost/json.hpp>

#include "base/error.hpp"

namespace wendrift::models {

namespace bj = boost::json;

namespace {

void putText(bj::object& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

std::string text(const bj::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return "";
  if (!it->value().is_string()) throw errorf("json: cannot unmarshal into field {} of type string", key);
  return std::string(it->value().get_string());
}

const bj::object& object(const bj::value& jv, std::string_view type) {
  if (!jv.is_object()) throw errorf("json: cannot unmarshal non-object into value of type {}", type);
  return jv.get_object();
}

}  // namespace

void tag_invoke(bj::value_from_tag, bj::value& jv, const SnapshotState& v) {
  auto& o = jv.emplace_object();
  o["status"] = v.status;
  putText(o, "stage", v.stage);
  putText(o, "error", v.error);
}

SnapshotState tag_invoke(bj::value_to_tag<SnapshotState>, const bj::value& jv) {
  const auto& o = object(jv, "SnapshotState");
  return {text(o, "status"), text(o, "stage"), text(o, "error")};
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const PolicyState& v) {
  auto& o = jv.emplace_object();
  putText(o, "status", v.status);
  putText(o, "error", v.error);
  putText(o, "who", v.who);
  putText(o, "version", v.version);
  putText(o, "link_token", v.linkToken);
}

PolicyState tag_invoke(bj::value_to_tag<PolicyState>, const bj::value& jv) {
  const auto& o = object(jv, "PolicyState");
  return {text(o, "status"), text(o, "error"), text(o, "who"), text(o, "version"), text(o, "link_token")};
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const EndpointState& v) {
  auto& o = jv.emplace_object();
  o["status"] = v.status;
  putText(o, "error", v.error);
  putText(o, "error_code", v.errorCode);
  if (v.fatal) o["fatal"] = true;
  putText(o, "link_url", v.linkURL);
  putText(o, "link_label", v.linkLabel);
  putText(o, "tunnel_url", v.tunnelURL);
  putText(o, "edge_id", v.edgeID);
  o["updated_at"] = formatRFC3339Nano(v.updatedAt);
  if (v.snapshot) o["snapshot"] = bj::value_from(*v.snapshot);
  if (v.policy) o["policy"] = bj::value_from(*v.policy);
}

EndpointState tag_invoke(bj::value_to_tag<EndpointState>, const bj::value& jv) {
  const auto& o = object(jv, "EndpointState");
  EndpointState v;
  v.status = text(o, "status");
  v.error = text(o, "error");
  v.errorCode = text(o, "error_code");
  if (auto* f = o.if_contains("fatal"); f && f->is_bool()) v.fatal = f->get_bool();
  v.linkURL = text(o, "link_url");
  v.linkLabel = text(o, "link_label");
  v.tunnelURL = text(o, "tunnel_url");
  v.edgeID = text(o, "edge_id");
  std::string at = text(o, "updated_at");
  if (!at.empty()) {
    auto t = parseRFC3339(at);
    if (!t) throw errorf("parsing time {}: not RFC 3339", at);
    v.updatedAt = *t;
  }
  if (auto* s = o.if_contains("snapshot"); s && !s->is_null()) v.snapshot = bj::value_to<SnapshotState>(*s);
  if (auto* p = o.if_contains("policy"); p && !p->is_null()) v.policy = bj::value_to<PolicyState>(*p);
  return v;
}

}  // namespace wendrift::models
