#pragma once
// comments ls|show|reply|resolve|reopen: the review threads of a Snapshot,
// referred to by the backend's thread numbers or comment ids.

#include <optional>
#include <string>
#include <vector>

#include "output/writer.hpp"

namespace wendrift::cli {

inline constexpr const char* kAccountDashboardPage = "https://wendrift.dev/dashboard/account";

void commentsCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out);

struct CommentsListFlags {
  std::string url;
  std::string status = "open";  // open, resolved or all
  std::string page;
  std::optional<std::int64_t> version;
  std::string error;
};
CommentsListFlags parseCommentsListFlags(const std::vector<std::string>& words);

// "#n" or "n" with n >= 1.
std::optional<std::int64_t> parseThreadRef(const std::string& ref);

}  // namespace wendrift::cli
