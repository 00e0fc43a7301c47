/*
 * Maps the three state records to their JSON keys and defines their conversions. For each record
 * the members are described first, then a table pairs each member name with its key and marks
 * those left out when empty. The two sub-states take their conversions from a macro, while
 * EndpointState has its own pair because its reader must start from a different value than its
 * default.
 */
#include "models/endpoint_state.hpp"

#include <boost/describe/class.hpp>

namespace wendrift::models {

BOOST_DESCRIBE_STRUCT(SnapshotState, (), (status, stage, error))
constexpr auto recordFields(const SnapshotState*) {
  using enum record::Rule;
  // The status carries no omit rule, so it is written even when empty.
  return record::table("SnapshotState",
                       {{"status", "status"}, {"stage", "stage", kOmitEmpty}, {"error", "error", kOmitEmpty}});
}

BOOST_DESCRIBE_STRUCT(PolicyState, (), (status, error, who, version, linkToken))
constexpr auto recordFields(const PolicyState*) {
  using enum record::Rule;
  // No key is required here: a policy with only who, version and linkToken set writes just those
  // three.
  return record::table("PolicyState", {{"status", "status", kOmitEmpty},
                                       {"error", "error", kOmitEmpty},
                                       {"who", "who", kOmitEmpty},
                                       {"version", "version", kOmitEmpty},
                                       {"linkToken", "link_token", kOmitEmpty}});
}

BOOST_DESCRIBE_STRUCT(EndpointState, (),
                      (status, error, errorCode, fatal, linkURL, linkLabel, tunnelURL, edgeID, updatedAt, snapshot,
                       policy))
constexpr auto recordFields(const EndpointState*) {
  using enum record::Rule;
  // An endpoint always writes its status and update time; the sub-states appear only when their
  // optionals hold a value.
  return record::table("EndpointState", {{"status", "status"},
                                         {"error", "error", kOmitEmpty},
                                         {"errorCode", "error_code", kOmitEmpty},
                                         {"fatal", "fatal", kOmitEmpty},
                                         {"linkURL", "link_url", kOmitEmpty},
                                         {"linkLabel", "link_label", kOmitEmpty},
                                         {"tunnelURL", "tunnel_url", kOmitEmpty},
                                         {"edgeID", "edge_id", kOmitEmpty},
                                         {"updatedAt", "updated_at"},
                                         {"snapshot", "snapshot", kOmitEmpty},
                                         {"policy", "policy", kOmitEmpty}});
}

WD_JSON_RECORD_DEFINE(SnapshotState)
WD_JSON_RECORD_DEFINE(PolicyState)

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const EndpointState& v) {
  jv = json::writeRecord(v);
}

// A state read back starts with no status, as the writer always gives one.
EndpointState tag_invoke(const boost::json::value_to_tag<EndpointState>&, const boost::json::value& jv) {
  EndpointState v;
  // The default member value is "idle". Without this, {"error":"x"} would read back as an idle
  // endpoint instead of one with no status.
  v.status.clear();
  json::readRecord(jv, v);
  return v;
}

}  // namespace wendrift::models
