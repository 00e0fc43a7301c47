/*
 * Runs the snapshot subcommands by translating words into daemon calls and printing the replies.
 * snapshotCmd picks a handler, which checks its words, opens a client, makes its calls and closes
 * the client. Publishing, adding and updating share awaitPublish, which follows one publication
 * through notifications tagged with a setup id. Replies go to stdout, as JSON if asked, while
 * hints and progress go through printErr. Bad usage and failed calls leave through failWith or
 * fatal, and the code after those calls relies on their not returning.
 */
#include "cli/snapshot_commands.hpp"

#include <cstdio>
#include <filesystem>
#include <map>

#include <boost/json.hpp>

#include "app/cli.hpp"
#include "app/daemon_control.hpp"
#include "base/json.hpp"
#include "base/params.hpp"
#include "base/strings.hpp"
#include "cli/consent.hpp"
#include "cli/daemon_calls.hpp"
#include "cli/dispatch.hpp"
#include "cli/formats.hpp"
#include "cli/prompt.hpp"
#include "cli/usage.hpp"
#include "client/folder_result.hpp"
#include "configstore/text.hpp"
#include "namegen/secrets.hpp"

namespace wendrift::cli {

namespace bj = boost::json;

namespace {

using configstore::normaliseLookupURL;

struct SnapshotRow {
  std::string url, service, mode, source, publishedAt, serving;
  bool stale = false, building = false;
};

struct CommentsRow {
  std::string tunnelURL, state;
  std::int64_t openCount = 0, totalCount = 0, unreadCount = 0;
  std::string latestAt;
};

std::string textOf(const bj::object& o, std::string_view key) { return params::optionalString(o, key).value_or(""); }

// All or nothing: one element that is not an object, or an exception while reading, gives an empty
// list instead of the rows read so far.
std::vector<SnapshotRow> readSnapshotRows(const std::string& raw) {
  std::vector<SnapshotRow> rows;
  try {
    auto v = json::tryParse(raw);
    if (!v || !v->is_array()) return {};
    for (const auto& item : v->as_array()) {
      if (!item.is_object()) return {};
      const auto& o = item.as_object();
      rows.push_back({textOf(o, "url"), textOf(o, "service"), textOf(o, "mode"), textOf(o, "source"),
                      textOf(o, "published_at"), textOf(o, "serving"), params::optionalBool(o, "stale").value_or(false),
                      params::optionalBool(o, "building").value_or(false)});
    }
  } catch (const std::exception&) {
    return {};
  }
  return rows;
}

// An empty answer means either that no row matches or that the list call failed. addCmd goes on to
// publish in both cases, while updateCmd stops.
std::optional<SnapshotRow> snapshotForURL(client::Client& c, const std::string& url) {
  std::string raw;
  try {
    raw = c.call("tunnel.snapshot.list");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Both sides are normalised, so the URL as typed can match a differently written form in the
  // daemon's list.
  std::string want = normaliseLookupURL(url);
  for (auto& r : readSnapshotRows(raw))
    if (normaliseLookupURL(r.url) == want) return r;
  return std::nullopt;
}

// The row of url in tunnel.comments.status; found is false when it is not listed.
std::pair<CommentsRow, bool> commentsStatusRow(client::Client& c, const std::string& url) {
  // Failures are thrown here, unlike in snapshotForURL, because the callers treat them
  // differently: removeCmd skips its warning and commentsCmd exits.
  std::string raw = c.call("tunnel.comments.status");
  auto v = json::tryParse(raw);
  if (!v || !v->is_object()) throw Error("invalid comment status from the daemon");
  std::string want = normaliseLookupURL(url);
  auto* urls = v->as_object().if_contains("urls");
  // A missing or null urls counts as an empty list; any other type but an array is an error.
  if (urls && !urls->is_null()) {
    if (!urls->is_array()) throw Error("json: cannot unmarshal urls of the comment status");
    for (const auto& item : urls->as_array()) {
      if (!item.is_object()) throw Error("json: cannot unmarshal a comment status row");
      const auto& o = item.as_object();
      CommentsRow r{textOf(o, "tunnel_url"), textOf(o, "state"), params::optionalInt(o, "open_count").value_or(0),
                    params::optionalInt(o, "total_count").value_or(0), params::optionalInt(o, "unread_count").value_or(0),
                    textOf(o, "latest_at")};
      if (normaliseLookupURL(r.tunnelURL) == want) return {r, true};
    }
  }
  return {CommentsRow{}, false};
}

// Made absolute here because the path is sent to the daemon, a separate process that need not
// share this working directory. From /home/u, "site/../docs" becomes /home/u/docs; the ".." is
// resolved on the text alone, without looking at links or checking that the folder exists.
std::string absPathOrExit(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) failWith("Invalid path " + goQuote(path) + ": " + ec.message() + "\n");
  return abs.lexically_normal().string();
}

// A word beginning with "-" is no positional word; flags take the next word.
struct Words {
  std::vector<std::string> positional;
  std::map<std::string, std::string> flags;
};

// With "--name" as a value flag, the words "--name demo site --x" give the flag --name = demo and
// the one positional word site. A value flag takes the next word even if that begins with "-", a
// repeated flag keeps its last value, and one at the very end is ignored.
Words splitWords(const std::vector<std::string>& words, std::initializer_list<const char*> valueFlags) {
  Words w;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    bool isFlag = false;
    for (const char* f : valueFlags)
      if (word == f) isFlag = true;
    if (isFlag) {
      if (i + 1 < words.size()) w.flags[word] = words[++i];
      continue;
    }
    // An unlisted flag is skipped alone, so a word after it counts as positional. Empty words are
    // kept, which is why callers check for them.
    if (!word.empty() && word[0] == '-') continue;
    w.positional.push_back(word);
  }
  return w;
}

std::string firstNonEmpty(const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (!w.empty()) return w;
  return "";
}

// Runs one publication: the result is awaited by its setup id, with
// progress lines meanwhile; the daemon's publication outlives a time-out.
void awaitPublish(client::Client& c, const output::Writer& out, const std::string& method, bj::object params) {
  std::string setupID;
  try {
    // The id ties this command to its own publication, since notifications of other publications
    // can arrive on the same client.
    setupID = namegen::setupID("cli-");
  } catch (const std::exception& e) {
    app::fatal(e);
  }
  params["setup_id"] = setupID;
  auto subscribe = [&c](const std::string& m, client::NotificationHandler h) { return c.onNotification(m, std::move(h)); };
  // Set up before the publish call below, so a result that arrives while that call is still
  // running is not missed.
  client::FolderResultWait wait(subscribe, setupID);
  // The setup id and the JSON choice are captured by value, so the handler does not depend on this
  // function's locals. In JSON mode it prints nothing.
  auto offProgress = c.onNotification("snapshot.folder.progress", [setupID, json = out.isJSON()](const std::string& p) {
    if (json) return;
    try {
      auto o = params::decodeObject(p);
      if (params::optionalString(o, "setup_id").value_or("") != setupID) return;
      // Only the stage "building" has its own text; any other stage, or none, shows as publishing.
      printErr(params::optionalString(o, "stage").value_or("") == "building" ? "Building\xe2\x80\xa6\n"
                                                                           : "Publishing\xe2\x80\xa6\n");
    } catch (const std::exception&) {
    }
  });
  callOrFatal(c, method, paramsOf(params));
  // The call above only starts the work. No result within kPublishWait, 360 seconds, means a
  // time-out and not a failed publication, hence the separate message.
  auto result = wait.waitFor(kPublishWait);
  if (!result) failWith("Still publishing \xe2\x80\x94 check `wendrift snapshot ls`.\n");
  if (!result->ok) failWith(result->error + "\n");
  if (out.isJSON()) {
    out.jsonLine(*json::tryParse(client::writeFolderResult(*result)));
  } else {
    // Only the URL goes to stdout, so a script can capture it; the file count and size are kept
    // apart through printErr.
    std::printf("https://%s\n", result->url.c_str());
    std::fflush(stdout);
    printErr(std::to_string(result->fileCount) + " files \xc2\xb7 " + humanBytes(result->sizeBytes) + "\n");
  }
  // Ends the progress lines before the caller closes the client.
  offProgress();
}

void publishCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  auto w = splitWords(words, {"--name"});
  // The first non-empty positional word is the folder; further ones are ignored.
  std::string path = firstNonEmpty(w.positional);
  if (path.empty()) failWith("Usage: wendrift snapshot publish <path> [--name <name>]\n");
  std::string folder = absPathOrExit(path);
  auto c = app::getClient(devMode);
  bj::object params{{"folder", folder}};
  // An empty name is left out of the request, just as if the flag had not been given.
  if (auto it = w.flags.find("--name"); it != w.flags.end() && !it->second.empty()) params["name"] = it->second;
  awaitPublish(*c, out, "tunnel.snapshot.publish-folder", std::move(params));
  c->close();
}

void addCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  auto w = splitWords(words, {});
  // Both words are needed and their order matters: the URL first, then the folder. Empty words are
  // refused here instead of skipped, since skipping one would shift the folder into the URL's
  // place.
  if (w.positional.size() < 2 || w.positional[0].empty() || w.positional[1].empty())
    failWith("Usage: wendrift snapshot add <url> <path>\n");
  const std::string& url = w.positional[0];
  std::string folder = absPathOrExit(w.positional[1]);
  auto c = app::getClient(devMode);
  // add and update send the same daemon method, so this check and its opposite in updateCmd are
  // what tell the two commands apart.
  if (auto row = snapshotForURL(*c, url))
    failWith(row->url + " already has a snapshot. Use `wendrift snapshot update " + row->url + "` to refresh it.\n");
  awaitPublish(*c, out, "tunnel.snapshot.publish", bj::object{{"url", url}, {"folder", folder}});
  c->close();
}

void updateCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  auto w = splitWords(words, {"--path"});
  std::string url = firstNonEmpty(w.positional);
  if (url.empty()) failWith("Usage: wendrift snapshot update <url> [--path <path>]\n");
  auto c = app::getClient(devMode);
  if (!snapshotForURL(*c, url))
    failWith(url + " has no snapshot yet. Use `wendrift snapshot add " + url + " <path>` to add one.\n");
  bj::object params{{"url", url}};
  // Without --path the request carries no folder at all, only the URL.
  if (auto it = w.flags.find("--path"); it != w.flags.end()) params["folder"] = absPathOrExit(it->second);
  awaitPublish(*c, out, "tunnel.snapshot.publish", std::move(params));
  c->close();
}

void listCmd(bool devMode, const output::Writer& out) {
  auto c = app::getClient(devMode);
  // The reply is complete at this point, so the client can be closed before anything is printed.
  std::string raw = callOrFatal(*c, "tunnel.snapshot.list");
  c->close();
  if (out.isJSON()) {
    // JSON output passes the daemon's reply on directly, without going through readSnapshotRows,
    // so fields this command does not know are kept.
    out.json(raw);
    return;
  }
  auto rows = readSnapshotRows(raw);
  if (rows.empty()) {
    printErr("No snapshots. Publish one with: wendrift snapshot publish <path>\n");
    return;
  }
  std::vector<std::vector<std::string>> lines = {{"URL", "SERVING", "MODE", "FRESH", "PUBLISHED", "SOURCE"}};
  // Building is tested before stale, so a row with both flags set shows "building". An empty mode
  // or source becomes "-" to keep its column filled.
  for (const auto& r : rows)
    lines.push_back({r.url, r.serving, r.mode.empty() ? "-" : r.mode,
                     r.building ? "building" : r.stale ? "stale" : "yes", relTime(r.publishedAt),
                     r.source.empty() ? "-" : r.source});
  printTable(lines);
}

void removeCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  // The URL must be the very first word, because flags are not skipped here as they are in
  // splitWords.
  if (words.empty() || words[0].empty()) failWith("Usage: wendrift snapshot rm <url>\n");
  const std::string& url = words[0];
  auto c = app::getClient(devMode);
  try {
    auto [row, found] = commentsStatusRow(*c, url);
    // A URL that is not listed, or one without comments, is removed with no warning and no
    // question.
    if (found && row.totalCount > 0) {
      printErr("Permanently deletes " + std::to_string(row.totalCount) + " comments (" + std::to_string(row.openCount) +
               " open).\n");
      // The question needs a person at a terminal. With piped input or JSON output the warning is
      // still printed, but the removal goes ahead unasked.
      if (isStdinTTY() && !out.isJSON()) {
        printErr("Remove anyway? [y/N]: ");
        if (!promptYesNo(false)) failWith("Cancelled.\n");
      }
    }
  } catch (const std::exception&) {
    // Without the comment status there is nothing to warn about.
  }
  std::string raw = callOrFatal(*c, "tunnel.snapshot.remove", paramsOf(bj::object{{"url", url}}));
  c->close();
  if (out.isJSON()) {
    out.json(raw);
    return;
  }
  out.success("Snapshot removed");
  printErr("The Public URL stays reserved. Release it with: wendrift tunnel rm " + url + "\n");
}

void commentsCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  auto w = splitWords(words, {});
  if (w.positional.empty() || w.positional[0].empty())
    failWith("Usage: wendrift snapshot comments <url> [on|pause|off]\n");
  const std::string& url = w.positional[0];
  auto c = app::getClient(devMode);
  if (w.positional.size() >= 2) {
    const std::string& action = w.positional[1];
    // Maps the typed word to the daemon's state name, so "pause" is sent as "paused". An empty
    // state marks an unknown action and is refused before any call.
    std::string state = action == "on" ? "open" : action == "pause" ? "paused" : action == "off" ? "off" : "";
    if (state.empty()) failWith("Unknown comments action: " + action + " (use on, pause, or off)\n");
    std::string raw;
    try {
      raw = c->call("tunnel.snapshot.set-comments",
                    paramsOf(bj::object{{"url", normaliseLookupURL(url)}, {"state", state}}));
    } catch (const std::exception& e) {
      static const std::string kPrefix = "RPC error -32603: ";
      std::string text = e.what();
      // Drops the protocol prefix so that the user sees just the message: "RPC error -32603: not
      // found" prints as "not found". Text with any other beginning is shown whole.
      if (hasPrefix(text, kPrefix)) text.erase(0, kPrefix.size());
      output::error(text);
      // The hint depends on the error's code, not its wording, so the daemon's message can change
      // freely.
      if (client::errorCode(e) == "policy_required")
        printErr("Protect the URL first (e.g. `wendrift access password " + url + "`), then turn comments on.\n");
      // The message is already out, so this only ends the command.
      failWith("");
    }
    c->close();
    if (out.isJSON()) {
      out.json(raw);
      return;
    }
    out.success(state == "open"     ? "Comments on \xe2\x80\x94 everyone who can open the Snapshot can comment."
                : state == "paused" ? "Comments paused \xe2\x80\x94 existing comments stay readable, no new threads."
                                    : "Comments off");
    return;
  }
  std::pair<CommentsRow, bool> found;
  // Here the status is the whole answer, so a failed call ends the command, whereas removeCmd
  // carries on without it.
  try {
    found = commentsStatusRow(*c, url);
  } catch (const std::exception& e) {
    app::fatal(e);
  }
  c->close();
  CommentsRow row = found.first;
  // A URL the daemon does not list is shown as "off" with zero counts and is not treated as an
  // error.
  if (!found.second) row = CommentsRow{normaliseLookupURL(url), "off", 0, 0, 0, ""};
  if (out.isJSON()) {
    bj::object o{{"tunnel_url", row.tunnelURL}, {"state", row.state}, {"open_count", row.openCount},
                 {"total_count", row.totalCount}};
    // latest_at is left out when empty. Boost.JSON objects keep insertion order, so it lands
    // between total_count and unread_count.
    if (!row.latestAt.empty()) o["latest_at"] = row.latestAt;
    o["unread_count"] = row.unreadCount;
    out.json(json::write(o));
    return;
  }
  out.keyValue({{"URL", row.tunnelURL},
                {"Comments", row.state},
                {"Open threads", std::to_string(row.openCount)},
                {"Total", std::to_string(row.totalCount)},
                {"Unread", std::to_string(row.unreadCount)}});
}

}  // namespace

void snapshotCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  // Fetched up front because both a missing and an unknown subcommand print it.
  std::string usage = commandHelp("snapshot").value_or("");
  if (words.empty()) failWith(usage);
  const std::string& sub = words[0];
  // Skipping the first word is valid only because empty input has been refused above.
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (sub == "publish") return publishCmd(devMode, rest, out);
  if (sub == "add") return addCmd(devMode, rest, out);
  if (sub == "update") return updateCmd(devMode, rest, out);
  if (sub == "ls" || sub == "list") return listCmd(devMode, out);
  if (sub == "rm" || sub == "remove") return removeCmd(devMode, rest, out);
  if (sub == "comments") return commentsCmd(devMode, rest, out);
  failWith("Unknown snapshot command: " + sub + "\n" + usage);
}

}  // namespace wendrift::cli
