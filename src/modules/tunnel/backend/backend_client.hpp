#pragma once
// The daemon's client of the backend HTTPS API: tunnel registrations, the
// edge list, Snapshots, access policies and review comments. Built once and
// fixed afterwards; any number of calls may run at once. It keeps no state
// between calls and never retries.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.hpp"
#include "config/config.hpp"
#include "configstore/records.hpp"
#include "modules/tunnel/backend/errors.hpp"
#include "modules/tunnel/backend/http_transport.hpp"
#include "modules/tunnel/backend/records.hpp"

namespace wendrift::tunnel {

using namespace std::chrono_literals;

inline constexpr std::string_view kProductionBackendURL = "https://api.wendrift.dev";
inline constexpr std::string_view kDevelopmentBackendURL = "http://localhost:8080";
inline constexpr std::string_view kProductionEdgePort = "443";
inline constexpr std::string_view kDevelopmentEdgePort = "9443";
// The account key travels as "Authorization: Bearer <key>".
inline constexpr std::string_view kAccountKeyHeader = "Authorization";
inline constexpr std::size_t kMaxResponseBody = 1048576;

// Limits the public URL features put on their calls.
inline constexpr auto kFeatureCallTimeout = 15s;      // feature methods and the comments status poll
inline constexpr auto kPolicySyncTimeout = 10s;       // attaching and detaching tunnel policies
inline constexpr auto kPeriodicCheckTimeout = 20s;    // PolicyStatus and ListActiveSnapshots checks
inline constexpr auto kPublishCallTimeout = 30s;      // CreateSnapshot and CommitSnapshot when publishing

struct BackendClientOptions {
  std::string baseURL;
  std::string edgePort;
  bool devMode = false;
  std::shared_ptr<config::VersionInfo> version;
  SteadyClock::duration timeout = 30s;
  SteadyClock::duration uploadTimeout = 10min;
  TransportOptions transport;

  // The base URL ($WENDRIFT_BACKEND_URL, else the build's) and edge port
  // ($WENDRIFT_EDGE_PORT, else the build's) for this mode.
  static BackendClientOptions fromEnvironment(bool devMode, std::shared_ptr<config::VersionInfo> version);
};

struct CommentsQuery {
  std::string tunnelURL;
  std::string status;
  std::string page;
  std::string author;
  std::optional<std::int64_t> versionSeq;
  // Form-encoded with the keys in alphabetical order.
  std::string encode() const;
};

struct CommentMute {
  bool muted = false;
  std::string tunnelURL;
};

struct CommentPrefs {
  std::optional<std::string> digestCadence;
  std::optional<bool> guestEmails;
  std::optional<CommentMute> mute;
};

class BackendClient {
 public:
  explicit BackendClient(BackendClientOptions opts);
  ~BackendClient();

  bool devMode() const;
  const std::string& baseURL() const;

  // Tunnels.
  Task<TunnelRegistration> registerTunnel(Context ctx, std::string accountKey, TunnelOpts opts) const;
  Task<std::vector<EdgeServer>> listEdgeServers(Context ctx, std::string accountKey) const;
  Task<void> deleteTunnel(Context ctx, std::string accountKey, std::string tunnelURL) const;

  // Snapshots.
  Task<SnapshotCreation> createSnapshot(Context ctx, std::string accountKey, std::string tunnelURL,
                                        std::int64_t sizeBytes, std::int64_t fileCount) const;
  // PUT of the archive to the upload URL, without the account key.
  Task<void> uploadSnapshotArchive(Context ctx, std::string uploadURL, std::string archive) const;
  // The backend's capture time of the committed version.
  Task<std::string> commitSnapshot(Context ctx, std::string accountKey, std::string tunnelURL,
                                   std::string version) const;
  Task<void> deleteSnapshot(Context ctx, std::string accountKey, std::string tunnelURL) const;
  Task<std::vector<std::string>> listActiveSnapshots(Context ctx, std::string accountKey) const;

  // Policies. Refusals are PolicyStatusError (see policyStatus) or the
  // sentinels of a 403.
  Task<std::string> doPolicyRequest(Context ctx, std::string accountKey, std::string method, std::string path,
                                    std::optional<boost::json::value> body, std::vector<unsigned> accepted) const;
  Task<std::vector<NamedPolicy>> listPolicies(Context ctx, std::string accountKey) const;
  Task<PolicyCreated> createPolicy(Context ctx, std::string accountKey, std::string name,
                                   std::string rawBody) const;
  Task<PolicyResult> updatePolicy(Context ctx, std::string accountKey, std::string policyID, std::string name,
                                  std::optional<std::string> rawBody) const;
  Task<void> deletePolicy(Context ctx, std::string accountKey, std::string policyID) const;
  Task<PolicyResult> putTunnelPolicy(Context ctx, std::string accountKey, std::string tunnelURL,
                                     std::string policyName, std::optional<configstore::PolicyBody> inlineBody) const;
  Task<void> deleteTunnelPolicy(Context ctx, std::string accountKey, std::string tunnelURL) const;
  Task<std::vector<PolicyAttachment>> policyStatus(Context ctx, std::string accountKey) const;
  Task<PolicyRotated> rotatePolicyLink(Context ctx, std::string accountKey, std::string policyID,
                                       std::string tunnelURL) const;

  // Comments. Raw results are the answer bodies, unchanged. A slug error
  // answer becomes a coded Error (code = slug, text = message).
  Task<std::string> doCommentsRequest(Context ctx, std::string accountKey, std::string method, std::string path,
                                      std::optional<boost::json::value> body, std::vector<unsigned> accepted) const;
  Task<std::string> commentsStatus(Context ctx, std::string accountKey) const;
  Task<std::string> listComments(Context ctx, std::string accountKey, CommentsQuery query) const;
  Task<std::string> replyComment(Context ctx, std::string accountKey, std::string tunnelURL, std::string parentID,
                                 std::string text, std::string displayName) const;
  Task<std::string> setCommentStatus(Context ctx, std::string accountKey, std::string tunnelURL,
                                     std::string commentID, std::string status) const;
  Task<void> deleteComment(Context ctx, std::string accountKey, std::string tunnelURL, std::string commentID) const;
  Task<CommentsOwnerToken> createCommentsOwnerToken(Context ctx, std::string accountKey,
                                                    std::string tunnelURL) const;
  Task<std::string> markCommentsRead(Context ctx, std::string accountKey, std::string tunnelURL,
                                     std::vector<std::string> commentIDs) const;
  Task<std::string> setSnapshotComments(Context ctx, std::string accountKey, std::string tunnelURL,
                                        std::string state) const;
  Task<std::string> commentPrefs(Context ctx, std::string accountKey) const;
  Task<std::string> setCommentPrefs(Context ctx, std::string accountKey, CommentPrefs prefs) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wendrift::tunnel
