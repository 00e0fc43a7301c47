#pragma once
// The public URLs of the daemon's configuration as the agent tools see them:
// read anew from config.show on every call, matched by a forgiving key, with
// their live state and what each one serves.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "mcp/caller.hpp"

namespace wendrift::mcp {

struct HeaderView {
  std::string name;
  std::string value;
  std::string mode;  // left out when written if empty
  bool enabled = false;
};

struct CfgEndpoint {
  std::string provider;
  std::string url;
  std::string protocol;
  std::optional<bool> enabled;
  bool hasPolicy = false;
  std::string policyRef;
  bool hasInlineAccess = false;
  std::string who;
  std::string password;
  std::vector<HeaderView> headers;
};

struct CfgService {
  std::string target;
  std::vector<CfgEndpoint> endpoints;
};

using CfgProjects = std::map<std::string, std::map<std::string, CfgService>>;

struct CfgPublicURL {
  std::string url;
  std::string projectID;
  std::string serviceID;
  std::int64_t endpointIdx = 0;
  bool enabled = true;
  std::string protocol;
  std::string target;
  std::string access;          // none, password, link or a team policy's name
  std::string accessPassword;  // the inline policy's password
  std::vector<HeaderView> headers;
};

struct SnapshotRow {
  std::string url;
  std::string service;
  std::string mode;
  std::string source;
  std::string publishedAt;
  std::string serving;
  bool stale = false;
  bool building = false;
};

struct URLState {
  std::string state;  // paused, error, active, starting, inactive
  std::string reason;
};

// The comparison key of a URL argument: trimmed, lower case, without a
// leading https:// then http://, cut at the first "/".
std::string normalizePublicURL(std::string_view url);

CfgProjects fetchConfig(DaemonCaller& caller);
// Endpoints of provider "wendrift" that have a URL, sorted by URL.
std::vector<CfgPublicURL> listConfigPublicURLs(DaemonCaller& caller);
CfgPublicURL resolvePublicURL(DaemonCaller& caller, const std::string& url);
URLState publicURLState(DaemonCaller& caller, const CfgPublicURL& entry);
// Empty when the list cannot be had.
std::vector<SnapshotRow> fetchSnapshots(DaemonCaller& caller);
std::optional<SnapshotRow> snapshotByURL(DaemonCaller& caller, const std::string& url);

boost::json::object headerViewJSON(const HeaderView& h);
boost::json::object snapshotRowJSON(const SnapshotRow& r);  // all eight members, sorted
// Adds serving and, when row is given, snapshot.
void annotateServing(boost::json::object& result, const std::string& state, const SnapshotRow* row);

// The "url" argument of a tool: "invalid arguments: …" when the arguments do
// not decode, "url is required" when it is empty.
std::string requireURL(const std::string& args);

}  // namespace wendrift::mcp
