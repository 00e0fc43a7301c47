/*
 * Gives the structs of the header their JSON form. BOOST_DESCRIBE_STRUCT lists a struct's members,
 * and a constexpr recordFields overload returns its table of rows, where the first string is the
 * member's name, the second its JSON key, and a third entry, if present, a rule for empty values.
 * The overloads take an unnamed pointer whose type alone selects the table. A new serialised
 * member therefore has to be added to the struct, to the describe list and to the table. The
 * macros at the end follow once the tables are declared.
 */
#include "modules/tunnel/backend/records.hpp"

#include <boost/describe/class.hpp>

namespace wendrift::tunnel {

using enum record::Rule;

// Where to dial is not part of the record's JSON form.
BOOST_DESCRIBE_STRUCT(EdgeServer, (), (id, hostname, region, host, port))
constexpr auto recordFields(const EdgeServer*) {
  // An EdgeServer filled from JSON alone keeps host and port empty, and address() would then
  // return just ":", so both must be set before dialling.
  return record::table("EdgeServer", {{"id", "id"}, {"hostname", "hostname"}, {"region", "region"}});
}

// The device id travels as a header.
BOOST_DESCRIBE_STRUCT(TunnelOpts, (), (subdomainHint, tunnelURL, protocol, edgeID, deviceID))
constexpr auto recordFields(const TunnelOpts*) {
  // Each row may be omitted, so a default TunnelOpts has no keys to write at all.
  return record::table("TunnelOpts", {{"subdomainHint", "subdomain_hint", kOmitEmpty},
                                      {"tunnelURL", "tunnel_url", kOmitEmpty},
                                      {"protocol", "protocol", kOmitEmpty},
                                      {"edgeID", "edge_id", kOmitEmpty}});
}

BOOST_DESCRIBE_STRUCT(TunnelRegistration, (), (tunnelURL, otp, edgeServer))
constexpr auto recordFields(const TunnelRegistration*) {
  // The nested server follows its own table above, so it too is written without host and port.
  return record::table("TunnelRegistration",
                       {{"tunnelURL", "tunnel_url"}, {"otp", "otp"}, {"edgeServer", "edge_server", kOmitEmpty}});
}

BOOST_DESCRIBE_STRUCT(SnapshotCreation, (), (version, uploadURL, expiresIn))
constexpr auto recordFields(const SnapshotCreation*) {
  return record::table("SnapshotCreation",
                       {{"version", "version"}, {"uploadURL", "upload_url"}, {"expiresIn", "expires_in"}});
}

BOOST_DESCRIBE_STRUCT(NamedPolicy, (),
                      (policyID, name, source, who, version, linkToken, attachedURLs, createdAt, updatedAt))
constexpr auto recordFields(const NamedPolicy*) {
  // The source may have any JSON shape. An empty attachedURLs keeps its key under a rule of its
  // own, unlike linkToken, whose key is dropped.
  return record::table("NamedPolicy", {{"policyID", "policy_id"},
                                       {"name", "name"},
                                       {"source", "source"},
                                       {"who", "who"},
                                       {"version", "version"},
                                       {"linkToken", "link_token", kOmitEmpty},
                                       {"attachedURLs", "attached_urls", kNullWhenEmpty},
                                       {"createdAt", "created_at"},
                                       {"updatedAt", "updated_at"}});
}

BOOST_DESCRIBE_STRUCT(PolicyCreated, (), (policyID, name, version, who, linkToken))
constexpr auto recordFields(const PolicyCreated*) {
  // Here linkToken is optional: when it is empty the key is absent, not an empty string.
  return record::table("PolicyCreated", {{"policyID", "policy_id"},
                                         {"name", "name"},
                                         {"version", "version"},
                                         {"who", "who"},
                                         {"linkToken", "link_token", kOmitEmpty}});
}

BOOST_DESCRIBE_STRUCT(PolicyResult, (), (version, who, linkToken))
constexpr auto recordFields(const PolicyResult*) {
  return record::table("PolicyResult",
                       {{"version", "version"}, {"who", "who"}, {"linkToken", "link_token", kOmitEmpty}});
}

BOOST_DESCRIBE_STRUCT(PolicyAttachment, (), (tunnelURL, isInline, policyID, policyName, version, who, linkToken))
constexpr auto recordFields(const PolicyAttachment*) {
  // The member is called isInline because inline is a C++ keyword, while the JSON key keeps the
  // short word. The policy's id and name are left out when empty.
  return record::table("PolicyAttachment", {{"tunnelURL", "tunnel_url"},
                                            {"isInline", "inline"},
                                            {"policyID", "policy_id", kOmitEmpty},
                                            {"policyName", "policy_name", kOmitEmpty},
                                            {"version", "version"},
                                            {"who", "who"},
                                            {"linkToken", "link_token", kOmitEmpty}});
}

BOOST_DESCRIBE_STRUCT(PolicyRotated, (), (linkToken, version))
constexpr auto recordFields(const PolicyRotated*) {
  // No row has an omit rule, so link_token stays in the JSON even when empty, unlike in the other
  // policy records.
  return record::table("PolicyRotated", {{"linkToken", "link_token"}, {"version", "version"}});
}

BOOST_DESCRIBE_STRUCT(CommentsOwnerToken, (), (token, expiresIn))
constexpr auto recordFields(const CommentsOwnerToken*) {
  return record::table("CommentsOwnerToken", {{"token", "token"}, {"expiresIn", "expires_in"}});
}

// One line for each WD_JSON_RECORD in the header; a new record needs both.
WD_JSON_RECORD_DEFINE(EdgeServer)
WD_JSON_RECORD_DEFINE(TunnelOpts)
WD_JSON_RECORD_DEFINE(TunnelRegistration)
WD_JSON_RECORD_DEFINE(SnapshotCreation)
WD_JSON_RECORD_DEFINE(NamedPolicy)
WD_JSON_RECORD_DEFINE(PolicyCreated)
WD_JSON_RECORD_DEFINE(PolicyResult)
WD_JSON_RECORD_DEFINE(PolicyAttachment)
WD_JSON_RECORD_DEFINE(PolicyRotated)
WD_JSON_RECORD_DEFINE(CommentsOwnerToken)

}  // namespace wendrift::tunnel
