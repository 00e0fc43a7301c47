/*
 * Generates the JSON conversions of the configuration records from their field tables, and writes
 * the one for PolicyRef by hand. PolicyRef needs its own pair because its JSON has either a "ref"
 * or an "inline" key, a choice the per-member omit rules don't express.
 */
#include "configstore/json_codec.hpp"

#include "base/error.hpp"
#include "base/json_record.hpp"
#include "configstore/record_fields.hpp"

namespace wendrift::configstore {

WD_JSON_RECORD_DEFINE(ProxyConfig)
WD_JSON_RECORD_DEFINE(InspectorConfig)
WD_JSON_RECORD_DEFINE(MCPConfig)
WD_JSON_RECORD_DEFINE(DaemonConfig)
WD_JSON_RECORD_DEFINE(HeaderEntry)
WD_JSON_RECORD_DEFINE(BasicAuth)
WD_JSON_RECORD_DEFINE(SnapshotConfig)
WD_JSON_RECORD_DEFINE(PolicyMatch)
WD_JSON_RECORD_DEFINE(PolicyAccess)
WD_JSON_RECORD_DEFINE(PolicyBody)
WD_JSON_RECORD_DEFINE(Endpoint)
WD_JSON_RECORD_DEFINE(Service)
WD_JSON_RECORD_DEFINE(Project)

// Exactly one of a name and an inline body.
void tag_invoke(const bj::value_from_tag&, bj::value& jv, const PolicyRef& v) {
  // The inline body wins if both are set; with neither, an empty "ref" is written, which reading
  // refuses.
  bj::object& o = jv.emplace_object();
  if (v.inlineBody) {
    o["inline"] = json::writeRecord(*v.inlineBody);
  } else {
    o["ref"] = v.name;
  }
}

PolicyRef tag_invoke(const bj::value_to_tag<PolicyRef>&, const bj::value& jv) {
  if (!jv.is_object()) json::notARecord(jv, "PolicyRef");
  const bj::object& o = jv.get_object();
  PolicyRef v;
  if (auto* ref = o.if_contains("ref"); ref && !ref->is_null()) json::readValue(*ref, "ref", v.name);
  if (auto* body = o.if_contains("inline"); body && !body->is_null()) json::readValue(*body, "inline", v.inlineBody);
  // Both sides are equal exactly when both forms are given or neither is. An empty "ref" counts as
  // absent, as does a null.
  if (v.name.empty() == !v.inlineBody.has_value()) throw Error("Policy must be exactly one of ref or inline");
  return v;
}

}  // namespace wendrift::configstore
