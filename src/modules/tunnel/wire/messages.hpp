/*
 * Holds the vocabulary of the control messages: the type names, the request id formats and one
 * plain struct for each payload. A sender puts a record into an envelope; the receiver reads the
 * envelope's type and decodes the payload into the matching record. The id helpers link a reply to
 * its request, as a register id carries the tunnel key and can be turned back into it.
 */
#pragma once
// Payload records of the control messages, with their JSON forms. Keys that
// are optional are left out when empty, false or an empty map.

#include <cstdint>
#include <map>
#include <string>

#include "base/json_record.hpp"

namespace wendrift::tunnel::wire {

namespace bj = boost::json;

namespace msg {
inline constexpr const char* kConnect = "connect";
inline constexpr const char* kTunnelRegister = "tunnel_register";
inline constexpr const char* kTunnelRegistered = "tunnel_registered";
inline constexpr const char* kTunnelRejected = "tunnel_rejected";
inline constexpr const char* kTunnelDeregister = "tunnel_deregister";
inline constexpr const char* kTunnelDeregistered = "tunnel_deregistered";
inline constexpr const char* kTunnelStatus = "tunnel_status";
inline constexpr const char* kTunnelForceClose = "tunnel_force_close";
inline constexpr const char* kPing = "ping";
inline constexpr const char* kPong = "pong";
inline constexpr const char* kError = "error";
}  // namespace msg

inline constexpr const char* kConnectRequestId = "1";
// Key "k" gives "reg_k", so a reply that echoes the id also names its tunnel.
inline constexpr const char* kRegisterIdPrefix = "reg_";
inline constexpr const char* kDeregisterRequestId = "dereg";
inline constexpr const char* kPingIdPrefix = "ping_";
inline constexpr const char* kDefaultForceCloseCode = "force_closed";

// Callers fill these records by position, as in ConnectRequest{1, "key", "1.3.1", "linux"}.
// Swapping two string members would still compile and would silently swap their values.
struct ConnectRequest {
  std::uint32_t protocolVersion = 1;
  std::string credential;
  std::string clientVersion;
  std::string clientOs;
};

struct ConnectResponse {
  std::string status;
  std::uint32_t protocolVersion = 0;
  std::string connectionId;
  std::string edgeRegion;
  std::string error;
};

// With only an otp set this encodes as {"otp":"otp1","credential":""}: the empty tunnel URL is
// dropped while the empty credential stays.
struct TunnelRegisterRequest {
  std::string otp;
  std::string credential;  // always present, always empty
  std::string tunnelUrl;
};

struct TunnelRegisteredResponse {
  std::string tunnelUrl;
  std::string protocol;
};

struct TunnelRejectedResponse {
  std::string tunnelUrl;
  std::string error;
  std::string code;
  // A reply without this key decodes as false, and false is left out when encoding.
  bool fatal = false;
  std::string linkUrl;
  std::string linkLabel;
};

struct TunnelDeregisterRequest {
  std::string tunnelUrl;
};

struct TunnelDeregisteredResponse {
  std::string tunnelUrl;
};

struct TunnelStatusMessage {
  std::string tunnelUrl;
  std::string status;
  // A sorted map, so entries added as b, a are written as a, b and the encoding does not depend on
  // insertion order.
  std::map<std::string, std::string> detail;
};

struct TunnelForceCloseMessage {
  std::string tunnelUrl;
  std::string reason;
  std::string code;
  // The code, or "force_closed" when the edge gave none.
  std::string effectiveCode() const { return code.empty() ? kDefaultForceCloseCode : code; }
};

struct ErrorMessage {
  std::string code;
  std::string message;
};

// The tunnel key behind an echoed register id: "reg_" removed when present.
std::string tunnelKeyFromRequestId(const std::string& requestId);
// The inverse of tunnelKeyFromRequestId, which returns an id without the prefix unchanged: "reg_x"
// gives "x", "plain" stays "plain".
std::string registerRequestId(const std::string& tunnelKey);
std::string pingRequestId(std::uint64_t n);

WD_JSON_RECORD(ConnectRequest)
WD_JSON_RECORD(ConnectResponse)
WD_JSON_RECORD(TunnelRegisterRequest)
WD_JSON_RECORD(TunnelRegisteredResponse)
WD_JSON_RECORD(TunnelRejectedResponse)
WD_JSON_RECORD(TunnelDeregisterRequest)
WD_JSON_RECORD(TunnelDeregisteredResponse)
WD_JSON_RECORD(TunnelStatusMessage)
WD_JSON_RECORD(TunnelForceCloseMessage)
WD_JSON_RECORD(ErrorMessage)

}  // namespace wendrift::tunnel::wire
