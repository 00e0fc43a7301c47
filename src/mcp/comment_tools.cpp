/*
 * Lets an agent read, answer, resolve and switch the review comments of a public URL, and looks up
 * the comment status of one. The handlers check their arguments, reduce the URL to a key and send
 * the request through commentCall, which turns a failure into advice. Comments that come back are
 * decoded to CommentRow and written again by commentJSON, so just the fields known here reach the
 * agent. A handler reports failure by throwing, while commentsStatusFor answers a failed call with
 * an unreadable status.
 */
#include "mcp/comment_tools.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "client/client.hpp"
#include "config/config.hpp"
#include "mcp/args.hpp"
#include "mcp/public_url_view.hpp"

namespace wendrift::mcp {

namespace bj = boost::json;

namespace {

// An empty string, or zero in num or versionSeq, stands for a field that was absent; commentJSON
// relies on that to leave optional fields out. anchor and clientMeta are passed on as raw JSON.
struct CommentRow {
  std::string commentID;
  std::int64_t num = 0;
  std::string parentID;
  std::int64_t versionSeq = 0;
  std::string author;
  std::string displayName;
  std::string body;
  std::string pagePath;
  std::optional<bj::value> anchor;
  std::optional<bj::value> clientMeta;
  std::string userAgent;
  std::string status;
  std::string resolvedAt;
  std::string resolvedBy;
  std::string createdAt;
  bool mine = false;
};

// A raw member; JSON null counts as absent.
std::optional<bj::value> rawMember(const bj::object& o, std::string_view name) {
  auto* v = member(o, name);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

// Absent fields get defaults, so a partial comment still decodes. A field added here must also be
// written in commentJSON to reach the agent.
CommentRow readComment(const bj::value& v) {
  auto o = asObject(v);
  CommentRow c;
  c.commentID = readString(o, "comment_id").value_or("");
  c.num = readInt(o, "num").value_or(0);
  c.parentID = readString(o, "parent_id").value_or("");
  c.versionSeq = readInt(o, "version_seq").value_or(0);
  c.author = readString(o, "author").value_or("");
  c.displayName = readString(o, "display_name").value_or("");
  c.body = readString(o, "body").value_or("");
  c.pagePath = readString(o, "page_path").value_or("");
  c.anchor = rawMember(o, "anchor");
  c.clientMeta = rawMember(o, "client_meta");
  c.userAgent = readString(o, "user_agent").value_or("");
  c.status = readString(o, "status").value_or("");
  c.resolvedAt = readString(o, "resolved_at").value_or("");
  c.resolvedBy = readString(o, "resolved_by").value_or("");
  c.createdAt = readString(o, "created_at").value_or("");
  c.mine = readBool(o, "mine").value_or(false);
  return c;
}

// comment_id, author, body, status, created_at and mine are written even when empty or false. Keys
// keep the order of these assignments, and the tests compare the text, so moving a line changes
// the answer.
bj::object commentJSON(const CommentRow& c, bool withPin) {
  bj::object o;
  auto optional = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  o["comment_id"] = c.commentID;
  if (c.num != 0) o["num"] = c.num;
  optional("parent_id", c.parentID);
  if (c.versionSeq != 0) o["version_seq"] = c.versionSeq;
  o["author"] = c.author;
  optional("display_name", c.displayName);
  o["body"] = c.body;
  optional("page_path", c.pagePath);
  if (withPin && c.anchor) o["anchor"] = *c.anchor;
  if (withPin && c.clientMeta) o["client_meta"] = *c.clientMeta;
  optional("user_agent", c.userAgent);
  o["status"] = c.status;
  optional("resolved_at", c.resolvedAt);
  optional("resolved_by", c.resolvedBy);
  o["created_at"] = c.createdAt;
  o["mine"] = c.mine;
  return o;
}

// Builds threads of one level in two passes, because a reply may stand before its root in the
// list. With root r1, c1 under r1 and c2 under c1, c1 becomes a reply of r1, but c2 is left out
// since c1 is no root. A reply whose parent is not in the list is left out too.
bj::array groupThreads(const std::vector<CommentRow>& comments) {
  // The pointers refer to elements of comments, which must not change until the threads are
  // written.
  std::vector<const CommentRow*> roots;
  std::map<std::string, std::vector<const CommentRow*>> replies;
  for (auto& c : comments)
    if (c.parentID.empty()) {
      roots.push_back(&c);
      // Gives a root its entry even without replies; the second pass takes an ID with no entry as
      // not a root.
      replies.try_emplace(c.commentID);
    }
  for (auto& c : comments)
    if (!c.parentID.empty())
      if (auto it = replies.find(c.parentID); it != replies.end()) it->second.push_back(&c);
  bj::array threads;
  for (auto* root : roots) {
    bj::object t = commentJSON(*root, true);
    bj::array rs;
    // A reply's own anchor and client_meta are dropped; only the root shows them.
    for (auto* r : replies[root->commentID]) rs.emplace_back(commentJSON(*r, false));
    t["replies"] = std::move(rs);
    threads.emplace_back(std::move(t));
  }
  return threads;
}

// Takes the answer to a reply, resolve or reopen. The wrapped error tells an unreadable answer
// apart from a refused request, which has already thrown in commentCall.
std::string commentResult(const std::string& raw) {
  CommentRow c;
  try {
    auto o = decodeArgs(raw);
    auto* v = member(o, "comment");
    c = readComment(v ? *v : bj::value());
  } catch (const std::exception& e) {
    throw Error::wrap("could not parse the daemon's comment response", e);
  }
  return json::write(bj::object{{"comment", commentJSON(c, true)}});
}

// Calls a comment method, its failure turned into advice.
std::string commentCall(DaemonCaller& caller, const std::string& method, const bj::object& params) {
  try {
    return caller.call(method, json::write(params));
  } catch (const std::exception& e) {
    throw commentsErr(e);
  }
}

struct URLAndID {
  std::string url;
  std::string commentID;
  std::string body;
};

// Missing and empty values both read as empty strings, so they are refused alike.
URLAndID readURLAndID(const std::string& args, bool withBody) {
  auto a = readArguments(args, [&](const bj::object& o) {
    return URLAndID{readString(o, "url").value_or(""), readString(o, "comment_id").value_or(""),
                    withBody ? readString(o, "body").value_or("") : ""};
  });
  if (a.url.empty() || a.commentID.empty()) throw Error("url and comment_id are required");
  return a;
}

}  // namespace

// Chooses by the error code, not the message. A code without advice goes through asError and keeps
// its own text.
Error commentsErr(const std::exception& failure) {
  auto code = client::errorCode(failure);
  if (code == "policy_anyone" || code == "policy_required")
    return Error("Comments need a protected URL. Protect it first with set_password, then retry.");
  if (code == "display_name_required")
    return errorf(
        "Your account has no display name, so nothing can be posted under it. Set your name in the Wendrift "
        "dashboard ({}) or reply once on the Snapshot page (open it as owner from the app), then retry.",
        config::kAccountDashboardPage);
  return asError(failure);
}

// Answers with the status used, default included. count is the number of threads, not of comments:
// two roots with three replies give 2.
std::string listComments(Bridge& bridge, const std::string& args, bool) {
  struct Args {
    std::string url, status, page;
    std::optional<std::int64_t> version;
  };
  auto [url, status, page, version] = readArguments(args, [](const bj::object& o) {
    return Args{readString(o, "url").value_or(""), readString(o, "status").value_or(""),
                readString(o, "page").value_or(""), readInt(o, "version")};
  });
  if (url.empty()) throw Error("url is required");
  if (status.empty()) status = "open";
  auto key = normalizePublicURL(url);
  bj::object params{{"url", key}};
  // Runs before bridge.client(), so a misspelt status fails without a daemon call. The match is
  // exact: Open is refused. For all, no status is sent.
  if (status == "open" || status == "resolved")
    params["status"] = status;
  else if (status != "all")
    throw Error("status must be open, resolved, or all");
  if (!page.empty()) params["page"] = page;
  if (version) params["version_seq"] = *version;
  auto caller = bridge.client();
  std::string raw = commentCall(*caller, "tunnel.comments.list", params);
  std::vector<CommentRow> comments;
  try {
    auto o = decodeArgs(raw);
    if (auto* list = member(o, "comments"); list && !list->is_null()) {
      if (!list->is_array()) throw errorf("json: cannot unmarshal {} into field comments", kindOf(*list));
      for (auto& c : list->as_array()) comments.push_back(readComment(c));
    }
  } catch (const std::exception& e) {
    throw Error::wrap("could not parse tunnel.comments.list response", e);
  }
  auto threads = groupThreads(comments);
  bj::object out{{"count", threads.size()}, {"status", status}, {"threads", std::move(threads)}, {"url", key}};
  return json::write(out);
}

std::string replyComment(Bridge& bridge, const std::string& args, bool) {
  auto a = readURLAndID(args, true);
  // Trimming serves only this check; the body is sent with its spaces.
  if (trimSpace(a.body).empty()) throw Error("body is required");
  auto caller = bridge.client();
  bj::object params{{"url", normalizePublicURL(a.url)}, {"parent_id", a.commentID}, {"body", a.body}};
  return commentResult(commentCall(*caller, "tunnel.comments.reply", params));
}

// The verb ends the method name: resolve calls tunnel.comments.resolve. It is captured by value
// because the handler outlives this call.
std::function<std::string(Bridge&, const std::string&, bool)> setCommentStatus(std::string verb) {
  return [verb](Bridge& bridge, const std::string& args, bool) {
    auto a = readURLAndID(args, false);
    auto caller = bridge.client();
    bj::object params{{"url", normalizePublicURL(a.url)}, {"comment_id", a.commentID}};
    return commentResult(commentCall(*caller, "tunnel.comments." + verb, params));
  };
}

// The agent's on is sent as open, while open itself is refused as input. The daemon's answer is
// not read: a call that does not throw counts as success.
std::string setComments(Bridge& bridge, const std::string& args, bool) {
  auto [url, state] = readArguments(args, [](const bj::object& o) {
    return std::pair{readString(o, "url").value_or(""), readString(o, "state").value_or("")};
  });
  if (url.empty()) throw Error("url is required");
  if (state == "on")
    state = "open";
  else if (state != "paused" && state != "off")
    throw Error("state must be on, paused, or off");
  auto caller = bridge.client();
  auto key = normalizePublicURL(url);
  commentCall(*caller, "tunnel.snapshot.set-comments", bj::object{{"url", key}, {"state", state}});
  if (state == "open")
    return fmt::format(
        "Comments on for {}. Everyone who can open the Snapshot can comment; read the threads with list_comments.",
        key);
  if (state == "paused")
    return fmt::format(
        "Comments paused on {}. Existing threads stay readable and you can still reply; reviewers cannot start new "
        "ones.",
        key);
  return fmt::format("Comments off on {}.", key);
}

// Not readable means the call or the decoding failed; readable without a row means the URL is not
// listed. One malformed row makes the whole answer unreadable.
CommentsStatus commentsStatusFor(DaemonCaller& caller, const std::string& url) {
  std::vector<CommentsStatusRow> rows;
  try {
    auto o = decodeArgs(caller.call("tunnel.comments.status", std::nullopt));
    if (auto* list = member(o, "urls"); list && !list->is_null()) {
      if (!list->is_array()) return {};
      for (auto& v : list->as_array()) {
        auto r = asObject(v);
        // unread_count gets no default, so a count that was not given stays distinct from zero.
        rows.push_back(CommentsStatusRow{readString(r, "tunnel_url").value_or(""), readString(r, "state").value_or(""),
                                         readInt(r, "open_count").value_or(0), readInt(r, "total_count").value_or(0),
                                         readInt(r, "unread_count"), readString(r, "latest_at").value_or(""),
                                         readInt(r, "latest_seq").value_or(0)});
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  auto key = normalizePublicURL(url);
  for (auto& r : rows)
    if (normalizePublicURL(r.tunnelURL) == key) return {true, r};
  return {true, std::nullopt};
}

}  // namespace wendrift::mcp
