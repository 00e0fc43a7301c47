/*
 * Plain value records compared member by member, with the status names used to fill them. An
 * endpoint holds its two sub-states as optionals, so a missing one differs from one whose fields
 * are all empty.
 */
#pragma once
// The runtime state of one endpoint: tunnel status, public URL, Snapshot and
// policy sub-states. Held in memory only.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "base/time.hpp"

namespace wendrift::models {

using EndpointStatus = std::string;

namespace status {
// Statuses are plain strings, so the compiler does not stop a value outside these names.
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kIssuingCert = "issuing_cert";
inline constexpr std::string_view kPublishing = "publishing";
inline constexpr std::string_view kPublished = "published";
inline constexpr std::string_view kUnpublished = "unpublished";
}  // namespace status

struct SnapshotState {
  // Starts empty, unlike the status of an endpoint, which starts as idle.
  EndpointStatus status;
  std::string stage;
  std::string error;
  bool operator==(const SnapshotState&) const = default;
};

struct PolicyState {
  std::string status;
  std::string error;
  std::string who;
  std::string version;
  std::string linkToken;
  bool operator==(const PolicyState&) const = default;
};

struct EndpointState {
  // The braces are needed: a string is built from a string_view only explicitly, so "=
  // status::kIdle" would not compile.
  EndpointStatus status{status::kIdle};
  std::string error;
  std::string errorCode;
  bool fatal = false;
  std::string linkURL;
  std::string linkLabel;
  std::string tunnelURL;
  std::string edgeID;
  // Until set, this is written as 0001-01-01T00:00:00Z.
  Time updatedAt = kZeroTime;
  std::optional<SnapshotState> snapshot;
  std::optional<PolicyState> policy;
  bool operator==(const EndpointState&) const = default;
};

WD_JSON_RECORD(SnapshotState)
WD_JSON_RECORD(PolicyState)
WD_JSON_RECORD(EndpointState)

}  // namespace wendrift::models
