/*
 * Maps the control message structs to and from JSON objects, and builds and strips prefixed
 * request ids. Each struct has a Boost.Describe member list and a recordFields table that pairs
 * member names with JSON keys. The tag_invoke conversions build on these, and through them
 * boost::json::value_from and value_to, as called by newEnvelope and decodePayload, accept the
 * message types.
 */
#include "modules/tunnel/wire/messages.hpp"

#include <boost/describe/class.hpp>

namespace wendrift::tunnel::wire {

namespace bj = boost::json;

// Undoes registerRequestId by removing one leading prefix. An id without the prefix comes back
// unchanged, so the result does not tell whether it was there; the prefix alone gives an empty
// key.
std::string tunnelKeyFromRequestId(const std::string& requestId) {
  std::string_view prefix = kRegisterIdPrefix;
  if (requestId.starts_with(prefix)) return requestId.substr(prefix.size());
  return requestId;
}

std::string registerRequestId(const std::string& tunnelKey) { return kRegisterIdPrefix + tunnelKey; }

std::string pingRequestId(std::uint64_t n) { return kPingIdPrefix + std::to_string(n); }

using enum record::Rule;

// The empty parentheses mean no base classes. The macro needs real member names, so renaming a
// member in the struct means changing it both here and in the first column of the table.
BOOST_DESCRIBE_STRUCT(ConnectRequest, (), (protocolVersion, credential, clientVersion, clientOs))
constexpr auto recordFields(const ConnectRequest*) {
  // The unnamed pointer parameter only selects this overload by type; no object is needed to get
  // the table.
  return record::table("ConnectRequest", {{"protocolVersion", "protocol_version"},
                                          {"credential", "credential"},
                                          {"clientVersion", "client_version", kOmitEmpty},
                                          {"clientOs", "client_os", kOmitEmpty}});
}

BOOST_DESCRIBE_STRUCT(ConnectResponse, (), (status, protocolVersion, connectionId, edgeRegion, error))
constexpr auto recordFields(const ConnectResponse*) {
  return record::table("ConnectResponse", {{"status", "status"},
                                           {"protocolVersion", "protocol_version"},
                                           {"connectionId", "connection_id", kOmitEmpty},
                                           {"edgeRegion", "edge_region", kOmitEmpty},
                                           {"error", "error", kOmitEmpty}});
}

// The kOmitEmpty rule belongs to the message, not to the key: tunnel_url carries it here and in
// TunnelRejectedResponse, but not in the other tables that have this key.
BOOST_DESCRIBE_STRUCT(TunnelRegisterRequest, (), (otp, credential, tunnelUrl))
constexpr auto recordFields(const TunnelRegisterRequest*) {
  return record::table("TunnelRegisterRequest",
                       {{"otp", "otp"}, {"credential", "credential"}, {"tunnelUrl", "tunnel_url", kOmitEmpty}});
}

BOOST_DESCRIBE_STRUCT(TunnelRegisteredResponse, (), (tunnelUrl, protocol))
constexpr auto recordFields(const TunnelRegisteredResponse*) {
  return record::table("TunnelRegisteredResponse", {{"tunnelUrl", "tunnel_url"}, {"protocol", "protocol"}});
}

BOOST_DESCRIBE_STRUCT(TunnelRejectedResponse, (), (tunnelUrl, error, code, fatal, linkUrl, linkLabel))
constexpr auto recordFields(const TunnelRejectedResponse*) {
  return record::table("TunnelRejectedResponse", {{"tunnelUrl", "tunnel_url", kOmitEmpty},
                                                  {"error", "error"},
                                                  {"code", "code", kOmitEmpty},
                                                  {"fatal", "fatal", kOmitEmpty},
                                                  {"linkUrl", "link_url", kOmitEmpty},
                                                  {"linkLabel", "link_label", kOmitEmpty}});
}

BOOST_DESCRIBE_STRUCT(TunnelDeregisterRequest, (), (tunnelUrl))
constexpr auto recordFields(const TunnelDeregisterRequest*) {
  return record::table("TunnelDeregisterRequest", {{"tunnelUrl", "tunnel_url"}});
}

// Has the same single key as TunnelDeregisterRequest but stays a type of its own, so overload
// resolution picks its own table and record name.
BOOST_DESCRIBE_STRUCT(TunnelDeregisteredResponse, (), (tunnelUrl))
constexpr auto recordFields(const TunnelDeregisteredResponse*) {
  return record::table("TunnelDeregisteredResponse", {{"tunnelUrl", "tunnel_url"}});
}

BOOST_DESCRIBE_STRUCT(TunnelStatusMessage, (), (tunnelUrl, status, detail))
constexpr auto recordFields(const TunnelStatusMessage*) {
  return record::table("TunnelStatusMessage",
                       {{"tunnelUrl", "tunnel_url"}, {"status", "status"}, {"detail", "detail", kOmitEmpty}});
}

BOOST_DESCRIBE_STRUCT(TunnelForceCloseMessage, (), (tunnelUrl, reason, code))
constexpr auto recordFields(const TunnelForceCloseMessage*) {
  return record::table("TunnelForceCloseMessage",
                       {{"tunnelUrl", "tunnel_url"}, {"reason", "reason"}, {"code", "code", kOmitEmpty}});
}

// Here code has no kOmitEmpty, unlike in TunnelRejectedResponse and TunnelForceCloseMessage.
BOOST_DESCRIBE_STRUCT(ErrorMessage, (), (code, message))
constexpr auto recordFields(const ErrorMessage*) {
  return record::table("ErrorMessage", {{"code", "code"}, {"message", "message"}});
}

// ConnectRequest has its two conversions written out, because its reader must change a field
// before the record is read.
void tag_invoke(const bj::value_from_tag&, bj::value& v, const ConnectRequest& r) { v = json::writeRecord(r); }
// An absent version reads as 0, not as the version this side speaks.
ConnectRequest tag_invoke(const bj::value_to_tag<ConnectRequest>&, const bj::value& v) {
  ConnectRequest r;
  // Must come before readRecord; set afterwards, it would wipe out the version just read.
  r.protocolVersion = 0;
  json::readRecord(v, r);
  return r;
}

// Boost.JSON finds tag_invoke by argument-dependent lookup, so these conversions belong in the
// namespace of the message types. The tables stand above them because a function with a deduced
// return type cannot be used before its body has been seen.
WD_JSON_RECORD_DEFINE(ConnectResponse)
WD_JSON_RECORD_DEFINE(TunnelRegisterRequest)
WD_JSON_RECORD_DEFINE(TunnelRegisteredResponse)
WD_JSON_RECORD_DEFINE(TunnelRejectedResponse)
WD_JSON_RECORD_DEFINE(TunnelDeregisterRequest)
WD_JSON_RECORD_DEFINE(TunnelDeregisteredResponse)
WD_JSON_RECORD_DEFINE(TunnelStatusMessage)
WD_JSON_RECORD_DEFINE(TunnelForceCloseMessage)
WD_JSON_RECORD_DEFINE(ErrorMessage)

}  // namespace wendrift::tunnel::wire
