#pragma once
// The backend's request and answer records, each with its one JSON form
// (keys in field order, optional keys left out when empty).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json_record.hpp"

namespace wendrift::tunnel {

namespace bj = boost::json;

struct EdgeServer {
  std::string id;
  std::string hostname;
  std::string region;
  std::string host;  // not serialised: what to dial
  std::string port;  // not serialised
  std::string address() const { return host + ":" + port; }
};

struct TunnelOpts {
  std::string subdomainHint;
  std::string tunnelURL;
  std::string protocol;
  std::string edgeID;
  std::string deviceID;  // sent as a header
};

struct TunnelRegistration {
  std::string tunnelURL;
  std::string otp;
  std::optional<EdgeServer> edgeServer;
};

struct SnapshotCreation {
  std::string version;
  std::string uploadURL;
  std::int64_t expiresIn = 0;
};

struct NamedPolicy {
  std::string policyID;
  std::string name;
  bj::value source;  // any JSON, passed on
  std::string who;
  std::string version;
  std::string linkToken;
  std::vector<std::string> attachedURLs;
  std::string createdAt;
  std::string updatedAt;
};

struct PolicyCreated {
  std::string policyID;
  std::string name;
  std::string version;
  std::string who;
  std::string linkToken;
};

struct PolicyResult {
  std::string version;
  std::string who;
  std::string linkToken;
};

struct PolicyAttachment {
  std::string tunnelURL;
  bool isInline = false;
  std::string policyID;
  std::string policyName;
  std::string version;
  std::string who;
  std::string linkToken;
};

struct PolicyRotated {
  std::string linkToken;
  std::string version;
};

struct CommentsOwnerToken {
  std::string token;
  std::int64_t expiresIn = 0;
};

WD_JSON_RECORD(EdgeServer)
WD_JSON_RECORD(TunnelOpts)
WD_JSON_RECORD(TunnelRegistration)
WD_JSON_RECORD(SnapshotCreation)
WD_JSON_RECORD(NamedPolicy)
WD_JSON_RECORD(PolicyCreated)
WD_JSON_RECORD(PolicyResult)
WD_JSON_RECORD(PolicyAttachment)
WD_JSON_RECORD(PolicyRotated)
WD_JSON_RECORD(CommentsOwnerToken)

}  // namespace wendrift::tunnel
