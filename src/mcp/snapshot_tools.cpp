/*
 * Turns an agent's JSON arguments into daemon calls that put a folder online as a Snapshot,
 * refresh it, remove it or report on it. The three publishing tools look up existing Snapshots
 * first, then meet in awaitSnapshotPublish, which sends the call and waits for the matching
 * notification. Refusals leave as exceptions, while a publication that outlasts the wait returns
 * ordinary text telling the agent how to follow up.
 */
#include "mcp/snapshot_tools.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "client/folder_result.hpp"
#include "mcp/args.hpp"
#include "mcp/comment_tools.hpp"
#include "mcp/public_url_view.hpp"
#include "mcp/waits.hpp"
#include "namegen/secrets.hpp"

namespace wendrift::mcp {

namespace bj = boost::json;

namespace {

struct SnapshotArgs {
  std::string url, path, name;
};

// An absent key becomes an empty string, so the tools treat "name":"" just like no name at all.
SnapshotArgs readSnapshotArgs(const std::string& args) {
  return readArguments(args, [](const bj::object& o) {
    return SnapshotArgs{readString(o, "url").value_or(""), readString(o, "path").value_or(""),
                        readString(o, "name").value_or("")};
  });
}

// Looks at the first character only: "site" is refused, "/" passes, and whether the folder exists
// is not checked here.
void requireAbsolute(const std::string& path) {
  if (path.empty() || path[0] != '/') throw Error("path must be absolute");
}

// Compares byte for byte, so "/work/site/" does not match a stored "/work/site". Rows without a
// source are skipped and the first match wins.
std::optional<SnapshotRow> snapshotBySource(DaemonCaller& caller, const std::string& path) {
  for (auto& r : fetchSnapshots(caller))
    if (!r.source.empty() && r.source == path) return r;
  return std::nullopt;
}

// Starts a publication and waits for its result; a time-out is no failure,
// as the daemon goes on publishing.
std::string awaitSnapshotPublish(DaemonCaller& caller, const std::string& method, bj::object params,
                                 const std::string& timeoutText) {
  client::Subscribe subscribe = [&caller](const std::string& m, client::NotificationHandler h) {
    return caller.onNotification(m, std::move(h));
  };
  // The wait must exist before the call goes out, because the daemon may send the result before
  // the call returns. The setup id tells this result from those of other publications.
  client::FolderResultWait wait(subscribe, namegen::setupID("mcp-"));
  params["setup_id"] = wait.setupID();
  caller.call(method, json::write(params));
  auto result = wait.waitFor(toolWaits().snapshotTimeout);
  // No result within the limit means a time-out; a failed publication does arrive as a result,
  // with ok false.
  if (!result) return timeoutText;
  if (!result->ok) throw Error(result->error);
  return fmt::format("Published to https://{} ({} files, {}).", result->url, result->fileCount,
                     humanBytes(result->sizeBytes));
}

constexpr const char* kStillPublishingURL = "Still publishing. Poll get_snapshot_status with url {}.";

}  // namespace

std::string publishSnapshot(Bridge& bridge, const std::string& args, bool) {
  auto a = readSnapshotArgs(args);
  if (a.path.empty()) throw Error("path is required");
  requireAbsolute(a.path);
  auto caller = bridge.client();
  // Looked up before publishing; afterwards the new publication itself could match the folder and
  // be reported as the earlier one.
  auto earlier = snapshotBySource(*caller, a.path);
  bj::object params{{"folder", a.path}};
  if (!a.name.empty()) params["name"] = a.name;
  std::string text = awaitSnapshotPublish(
      *caller, "tunnel.snapshot.publish-folder", std::move(params),
      fmt::format("Still publishing {}. When it finishes, call list_public_urls and take the row whose "
                  "snapshot.source is {}.",
                  a.path, a.path));
  // The note follows the time-out text as well as the success text; a failure has already thrown.
  if (!earlier) return text;
  return text + fmt::format(
                    "\n\nNote: {} is also published at {}. This created a new URL (fine for a separate version, e.g. "
                    "another branch). If you meant to update that one instead of making a new link, call "
                    "update_snapshot with url {}.",
                    a.path, earlier->url, goQuote(earlier->url));
}

std::string addSnapshot(Bridge& bridge, const std::string& args, bool) {
  auto a = readSnapshotArgs(args);
  if (a.url.empty() || a.path.empty()) throw Error("url and path are required");
  requireAbsolute(a.path);
  auto caller = bridge.client();
  if (auto row = snapshotByURL(*caller, a.url))
    throw errorf("{} already has a Snapshot. Use update_snapshot to refresh it.", row->url);
  return awaitSnapshotPublish(*caller, "tunnel.snapshot.publish", bj::object{{"url", a.url}, {"folder", a.path}},
                              fmt::format(kStillPublishingURL, goQuote(a.url)));
}

std::string updateSnapshot(Bridge& bridge, const std::string& args, bool) {
  auto a = readSnapshotArgs(args);
  if (a.url.empty()) throw Error("url is required");
  // A name is refused instead of ignored, so the agent doesn't believe the address has changed.
  if (!a.name.empty())
    throw Error("update_snapshot does not accept name — a minted URL can't be renamed. Omit name.");
  auto caller = bridge.client();
  if (!snapshotByURL(*caller, a.url)) throw errorf("{} has no Snapshot yet. Use add_snapshot to add one.", a.url);
  bj::object params{{"url", a.url}};
  // Without a path no folder is sent, which asks for a rebuild from the stored source. The path is
  // checked after the lookup, so an unknown URL is reported before a relative path.
  if (!a.path.empty()) {
    requireAbsolute(a.path);
    params["folder"] = a.path;
  }
  return awaitSnapshotPublish(*caller, "tunnel.snapshot.publish", std::move(params),
                              fmt::format(kStillPublishingURL, goQuote(a.url)));
}

std::string removeSnapshot(Bridge& bridge, const std::string& args, bool) {
  auto url = requireURL(args);
  auto caller = bridge.client();
  // No lookup comes first, so a URL without a Snapshot is left to the daemon to judge.
  caller->call("tunnel.snapshot.remove", json::write(bj::object{{"url", url}}));
  return fmt::format(
      "Removed the Snapshot from {}. The Public URL stays reserved — it serves your live tunnel while that's up, and "
      "the offline page when it's down. To release the address entirely, use remove_public_url.",
      url);
}

std::string getSnapshotStatus(Bridge& bridge, const std::string& args, bool) {
  auto url = requireURL(args);
  auto caller = bridge.client();
  auto row = snapshotByURL(*caller, url);
  // A missing Snapshot is an answer here, not a failure.
  if (!row) return fmt::format("No Snapshot on {}.", url);
  bj::object o = snapshotRowJSON(*row);
  auto status = commentsStatusFor(*caller, url);
  // When the comment state can't be read, the comments key is left out, which keeps "unknown"
  // apart from "off".
  if (status.readable) {
    if (!status.row) {
      o["comments"] = bj::object{{"state", "off"}};
    } else {
      auto& s = *status.row;
      bj::object c{{"state", s.state == "open" ? "on" : s.state},
                   {"open_count", s.openCount},
                   {"total_count", s.totalCount}};
      // An unread count of 0 is still written; only an absent one is dropped.
      if (s.unreadCount) c["unread_count"] = *s.unreadCount;
      if (!s.latestAt.empty()) c["latest_at"] = s.latestAt;
      o["comments"] = json::sorted(std::move(c));
      // The version sits beside comments, not inside it, and 0 means there is none to report.
      if (s.latestSeq > 0) o["version"] = s.latestSeq;
    }
  }
  return json::write(json::sorted(std::move(o)));
}

}  // namespace wendrift::mcp
