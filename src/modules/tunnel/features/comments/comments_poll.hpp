#pragma once
// Polls the backend's comments summary while there is something to watch
// (an enabled Snapshot on a public URL, or URLs listed by the last answer),
// tells every client when its bytes change, and reports each URL's first
// comment of this run once as a usage event. One poll at a time; a poll
// asked for while another runs is dropped.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "modules/tunnel/features/common/feature_host.hpp"

namespace wendrift::tunnel::features {

inline constexpr std::string_view kCommentsChanged = "comments.changed";
inline constexpr std::string_view kFirstCommentEvent = "comments first comment received";

class CommentsPoll : public std::enable_shared_from_this<CommentsPoll> {
 public:
  explicit CommentsPoll(std::shared_ptr<FeatureHost> host);

  // One poll; never throws.
  Task<void> pollCommentsStatus(Context ctx);
  // Starts a poll under the module context on a task of its own.
  void refreshCommentsStatus();
  // Change detection, the notification and the usage events of one answer.
  void applyCommentsStatus(const std::string& body);
  // A poll holds the busy flag: a refresh asked for now is dropped.
  bool polling() const;

 private:
  bool acquire();
  void release();
  bool hasRememberedComments() const;
  bool hasSnapshotEndpoints() const;
  static Task<void> runRefresh(std::shared_ptr<CommentsPoll> self, Context ctx);

  std::shared_ptr<FeatureHost> host_;
  mutable std::mutex mu_;
  bool busy_ = false;
  std::string lastStatus_;
  std::optional<std::map<std::string, std::int64_t>> lastTotals_;
  std::set<std::string> captured_;
};

}  // namespace wendrift::tunnel::features
