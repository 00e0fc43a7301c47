#pragma once
// The agent tools over a Snapshot's review comments, and the comment status
// lookup the Snapshot status tool shares.

#include <cstdint>
#include <optional>
#include <string>

#include "mcp/bridge.hpp"

namespace wendrift::mcp {

std::string listComments(Bridge& bridge, const std::string& args, bool redact);
std::string replyComment(Bridge& bridge, const std::string& args, bool redact);
// The handler of resolve_comment ("resolve") or reopen_comment ("reopen").
std::function<std::string(Bridge&, const std::string&, bool)> setCommentStatus(std::string verb);
std::string setComments(Bridge& bridge, const std::string& args, bool redact);

struct CommentsStatusRow {
  std::string tunnelURL;
  std::string state;
  std::int64_t openCount = 0;
  std::int64_t totalCount = 0;
  std::optional<std::int64_t> unreadCount;
  std::string latestAt;
  std::int64_t latestSeq = 0;
};

struct CommentsStatus {
  bool readable = false;  // the daemon answered and the answer read
  std::optional<CommentsStatusRow> row;
};

CommentsStatus commentsStatusFor(DaemonCaller& caller, const std::string& url);

// A comment call's failure as advice for the agent where one is known.
Error commentsErr(const std::exception& failure);

}  // namespace wendrift::mcp
