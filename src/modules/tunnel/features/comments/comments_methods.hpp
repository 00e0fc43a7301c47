#pragma once
// The tunnel.comments.* methods and tunnel.snapshot.set-comments: relayed to
// the backend with the account key, its answers handed back byte for byte.
// Changes start a status poll so clients hear of them.

#include <memory>
#include <string>

#include "modules/tunnel/features/comments/comments_poll.hpp"
#include "modules/tunnel/features/common/feature_host.hpp"

namespace wendrift::tunnel::features {

// "https://<host>/?wd_user=<token>"
std::string reviewLink(const std::string& host, const std::string& token);

class CommentsMethods {
 public:
  CommentsMethods(std::shared_ptr<FeatureHost> host, std::shared_ptr<CommentsPoll> poll);

  Task<RpcResult> status(Context caller, std::string params);
  Task<RpcResult> list(Context caller, std::string params);
  Task<RpcResult> reply(Context caller, std::string params);
  Task<RpcResult> resolve(Context caller, std::string params);
  Task<RpcResult> reopen(Context caller, std::string params);
  Task<RpcResult> remove(Context caller, std::string params);
  Task<RpcResult> openReview(Context caller, std::string params);
  Task<RpcResult> markRead(Context caller, std::string params);
  Task<RpcResult> getPrefs(Context caller, std::string params);
  Task<RpcResult> setPrefs(Context caller, std::string params);
  Task<RpcResult> setSnapshotComments(Context caller, std::string params);

 private:
  Task<RpcResult> setStatus(Context caller, std::string params, std::string status);

  std::shared_ptr<FeatureHost> host_;
  std::shared_ptr<CommentsPoll> poll_;
};

}  // namespace wendrift::tunnel::features
