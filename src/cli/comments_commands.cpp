/*
 * Lists, shows, answers, resolves and reopens comment threads through the daemon's tunnel.comments
 * calls. commentsCmd picks the subcommand by its first word. Reading goes through fetchComments,
 * which turns the JSON reply into one flat list where a comment without a parent heads a thread
 * and the others are replies. The changing commands first use resolveThreadRef to turn a thread
 * number into the comment id their call takes. Failed calls end the process inside the helpers, so
 * the subcommands carry no error results.
 */
#include "cli/comments_commands.hpp"

#include <charconv>
#include <cstdio>
#include <map>

#include <boost/json.hpp>

#include "app/cli.hpp"
#include "app/daemon_control.hpp"
#include "base/json.hpp"
#include "base/params.hpp"
#include "base/strings.hpp"
#include "cli/daemon_calls.hpp"
#include "cli/dispatch.hpp"
#include "cli/formats.hpp"
#include "cli/usage.hpp"
#include "configstore/text.hpp"

namespace wendrift::cli {

namespace bj = boost::json;

namespace {

// One comment as decoded from the daemon's reply. The number, version and viewport sizes are
// optional, so a missing value differs from 0. An empty parentId marks the head of a thread. raw
// keeps the whole object, so JSON output retains fields that are not decoded here.
struct Comment {
  std::string id;
  std::optional<std::int64_t> num;
  std::string parentId;
  std::optional<std::int64_t> versionSeq;
  std::string displayName, body, pagePath, selector;
  std::optional<double> vw, vh;
  bool hasClientMeta = false;
  std::string status, resolvedBy, createdAt;
  bool mine = false;
  bj::value raw;
};

// Strips the generic prefix, so "RPC error -32603: page gone" prints as "page gone"; messages with
// another code keep theirs. The hint about the name depends on the error code, not on the text.
[[noreturn]] void commentsFatal(const std::exception& e) {
  static const std::string kPrefix = "RPC error -32603: ";
  std::string text = e.what();
  if (hasPrefix(text, kPrefix)) text.erase(0, kPrefix.size());
  output::error(text);
  if (client::errorCode(e) == "display_name_required")
    printErr(std::string("Set your name in the Wendrift dashboard (") + kAccountDashboardPage +
             ") or reply once on the Snapshot page (open it as owner from the app), then retry.\n");
  // _Exit neither runs destructors nor flushes stdio, so all output streams are flushed by hand
  // first.
  std::fflush(nullptr);
  std::_Exit(1);
}

// Returns the unparsed result, which JSON output can pass on as it is. commentsFatal does not
// return, so nothing has to follow the catch.
std::string callComments(client::Client& c, const std::string& method, const bj::object& params) {
  try {
    return c.call(method, json::write(params));
  } catch (const std::exception& e) {
    commentsFatal(e);
  }
}

// Absent and null both give nullptr, while any other kind but an object throws, so a malformed
// field is not taken for a missing one. The pointer leads into o and is valid only while o lives
// unchanged.
const bj::object* objectAt(const bj::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) throw Error(std::string("json: cannot unmarshal ") + std::string(params::kindName(*v)) +
                                   " into field " + key + " of type object");
  return &v->as_object();
}

// Boost.JSON parses numbers without a fraction as integers, so all three number kinds are
// accepted: 1280 and 1280.0 give the same double. Absent and null give nullopt, other kinds throw.
std::optional<double> numberAt(const bj::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  throw Error(std::string("json: cannot unmarshal ") + std::string(params::kindName(*v)) + " into field " + key +
              " of type float64");
}

Comment decodeComment(const bj::value& v) {
  if (!v.is_object()) throw Error("json: cannot unmarshal " + std::string(params::kindName(v)) + " into a comment");
  const auto& o = v.as_object();
  Comment c;
  c.id = params::optionalString(o, "comment_id").value_or("");
  c.num = params::optionalInt(o, "num");
  c.parentId = params::optionalString(o, "parent_id").value_or("");
  c.versionSeq = params::optionalInt(o, "version_seq");
  c.displayName = params::optionalString(o, "display_name").value_or("");
  c.body = params::optionalString(o, "body").value_or("");
  c.pagePath = params::optionalString(o, "page_path").value_or("");
  // The selector sits two objects deep; if either level is missing it stays empty, and showCmd
  // then leaves out its row.
  if (auto* anchor = objectAt(o, "anchor"))
    if (auto* target = objectAt(*anchor, "target")) c.selector = params::optionalString(*target, "selector").value_or("");
  if (auto* meta = objectAt(o, "client_meta")) {
    // Set even when the object holds neither size, so this flag alone does not prove that vw has a
    // value.
    c.hasClientMeta = true;
    c.vw = numberAt(*meta, "vw");
    c.vh = numberAt(*meta, "vh");
  }
  c.status = params::optionalString(o, "status").value_or("");
  c.resolvedBy = params::optionalString(o, "resolved_by").value_or("");
  c.createdAt = params::optionalString(o, "created_at").value_or("");
  c.mine = params::optionalBool(o, "mine").value_or(false);
  c.raw = v;
  return c;
}

// The raw result and its comments; a failed call or a list that does not
// read ends the command.
std::pair<std::string, std::vector<Comment>> fetchComments(client::Client& c, const std::string& url,
                                                            const std::string& status, const std::string& page,
                                                            std::optional<std::int64_t> version) {
  bj::object params{{"url", configstore::normaliseLookupURL(url)}};
  // "all" is expressed by sending no status; likewise an empty page or an unset version sends no
  // filter.
  if (status != "all") params["status"] = status;
  if (!page.empty()) params["page"] = page;
  if (version) params["version_seq"] = *version;
  std::string raw = callComments(c, "tunnel.comments.list", params);
  std::vector<Comment> comments;
  try {
    auto v = json::tryParse(raw);
    if (!v || !v->is_object()) throw Error("invalid comment list from the daemon");
    auto* list = v->as_object().if_contains("comments");
    // A missing or null list counts as no comments; any other kind but an array is an error.
    if (list && !list->is_null()) {
      if (!list->is_array()) throw Error("json: cannot unmarshal " + std::string(params::kindName(*list)) +
                                         " into field comments of type list");
      // One item that does not decode throws and fails the whole list, so no comment is dropped
      // silently.
      for (const auto& item : list->as_array()) comments.push_back(decodeComment(item));
    }
  } catch (const std::exception& e) {
    app::fatal(e);
  }
  return {raw, comments};
}

std::string author(const Comment& c) {
  return (c.displayName.empty() ? "-" : c.displayName) + (c.mine ? " (you)" : "");
}

std::string threadLabel(const Comment& c) { return c.num ? "#" + std::to_string(*c.num) : "-"; }

// The pointers lead into all, which must outlive the result and not be resized. Replies keep the
// order of the list. Testing parentId for empty keeps thread heads from matching a top whose own
// id is empty.
std::vector<const Comment*> repliesOf(const std::vector<Comment>& all, const Comment& top) {
  std::vector<const Comment*> out;
  for (const auto& c : all)
    if (!c.parentId.empty() && c.parentId == top.id) out.push_back(&c);
  return out;
}

// A reference that parses as a number is compared with num only, so "12" does not find a comment
// whose id is "12"; anything else is compared with the id. Replies are skipped, so a reply's id
// finds nothing. The result points into all, and is null when nothing matches.
const Comment* findThread(const std::vector<Comment>& all, const std::string& ref) {
  auto n = parseThreadRef(ref);
  for (const auto& c : all) {
    if (!c.parentId.empty()) continue;
    // An unset num equals no number, so comments without one are passed over.
    if (n ? c.num == *n : c.id == ref) return &c;
  }
  return nullptr;
}

// The top-level comment's id and how to name it in confirmations.
std::pair<std::string, std::string> resolveThreadRef(client::Client& c, const std::string& url, const std::string& ref) {
  auto n = parseThreadRef(ref);
  // An id is handed on without a fetch or a check that it exists; the caller's own request is the
  // first to use it. No number is known here, hence the neutral label.
  if (!n) return {ref, "the thread"};
  // Asks for all statuses, so that a resolved thread can still be reopened or answered by its
  // number.
  auto [raw, comments] = fetchComments(c, url, "all", "", std::nullopt);
  for (const auto& comment : comments)
    if (comment.parentId.empty() && comment.num == *n) return {comment.id, "#" + std::to_string(*n)};
  failWith("No thread #" + std::to_string(*n) + " on " + configstore::normaliseLookupURL(url) + ".\n");
}

void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void listCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  auto flags = parseCommentsListFlags(words);
  if (!flags.error.empty()) {
    output::error(flags.error);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (flags.url.empty()) failWith("Usage: wendrift comments ls <url> [--resolved|--all] [--page <path>] [--version N]\n");
  auto c = app::getClient(devMode);
  auto [raw, comments] = fetchComments(*c, flags.url, flags.status, flags.page, flags.version);
  c->close();
  if (out.isJSON()) {
    out.json(raw);
    return;
  }
  std::vector<std::vector<std::string>> lines = {{"#", "STATUS", "AUTHOR", "AGE", "PAGE", "REPLIES", "BODY"}};
  for (const auto& top : comments) {
    if (!top.parentId.empty()) continue;
    lines.push_back({threadLabel(top), top.status, author(top), relTime(top.createdAt),
                     top.pagePath.empty() ? "-" : top.pagePath, std::to_string(repliesOf(comments, top).size()),
                     oneLine(top.body, 60)});
  }
  // Only the heading row is there, so no thread was found, even if the list held replies. The
  // message names the filter, as in "No open comment threads on", and leaves the word out for
  // "all".
  if (lines.size() == 1) {
    printErr("No " + (flags.status == "all" ? std::string() : flags.status + " ") + "comment threads on " +
             configstore::normaliseLookupURL(flags.url) + ".\n");
    return;
  }
  printTable(lines);
}

std::string viewport(double vw, double vh) {
  char buf[96];
  // The two escaped bytes are the multiplication sign in UTF-8. Sizes are rounded to whole
  // numbers, so 1279.6 prints as 1280.
  std::snprintf(buf, sizeof buf, "%.0f\xc3\x97%.0f", vw, vh);
  return buf;
}

void showCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  if (words.size() < 2) failWith("Usage: wendrift comments show <url> <#n|id>\n");
  const std::string &url = words[0], &ref = words[1];
  auto c = app::getClient(devMode);
  // No status, page or version filter, so the thread is found whether open or resolved and its
  // replies come along.
  auto [raw, comments] = fetchComments(*c, url, "all", "", std::nullopt);
  c->close();
  const Comment* top = findThread(comments, ref);
  if (!top) failWith("No thread " + ref + " on " + configstore::normaliseLookupURL(url) + ".\n");
  // Both top and replies point into comments, so the list must stay unchanged until the output is
  // done.
  auto replies = repliesOf(comments, *top);
  if (out.isJSON()) {
    bj::array list;
    for (const auto* r : replies) list.push_back(r->raw);
    out.json(json::write(bj::object{{"comment", top->raw}, {"replies", std::move(list)}}));
    return;
  }
  std::vector<output::KV> rows = {{"Thread", threadLabel(*top)},
                                  {"Status", top->status},
                                  {"Author", author(*top)},
                                  {"Posted", relTime(top->createdAt)},
                                  {"Page", top->pagePath.empty() ? "-" : top->pagePath}};
  if (!top->selector.empty()) rows.push_back({"Selector", top->selector});
  // The test on vw comes first because it also proves that the value is set before it is
  // dereferenced. Without a width the row is left out; a missing height prints as 0.
  if (top->hasClientMeta && top->vw.value_or(0) > 0) rows.push_back({"Viewport", viewport(*top->vw, top->vh.value_or(0))});
  if (top->versionSeq) rows.push_back({"Version", std::to_string(*top->versionSeq)});
  if (top->status == "resolved") rows.push_back({"Resolved by", top->resolvedBy.empty() ? "-" : top->resolvedBy});
  out.keyValue(rows);
  std::string text = "\n" + top->body + "\n";
  for (const auto* r : replies) text += "\n" + author(*r) + ", " + relTime(r->createdAt) + ":\n" + r->body + "\n";
  printOut(text);
}

void replyCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  if (words.size() < 3) failWith("Usage: wendrift comments reply <url> <#n|id> <body>\n");
  const std::string &url = words[0], &ref = words[1];
  std::string body;
  // Joins all words from the third on with single spaces, so the body needs no quotes: the words
  // fixed, in and v2 become "fixed in v2".
  for (size_t i = 2; i < words.size(); ++i) body += (i > 2 ? " " : "") + words[i];
  auto c = app::getClient(devMode);
  auto [id, label] = resolveThreadRef(*c, url, ref);
  std::string raw = callComments(
      *c, "tunnel.comments.reply",
      bj::object{{"url", configstore::normaliseLookupURL(url)}, {"parent_id", id}, {"body", body}});
  c->close();
  if (out.isJSON())
    out.json(raw);
  else
    out.success("Replied to " + label + ".");
}

void setStatusCmd(bool devMode, const std::string& sub, const std::vector<std::string>& words,
                  const output::Writer& out) {
  if (words.size() < 2) failWith("Usage: wendrift comments " + sub + " <url> <#n|id>\n");
  const std::string &url = words[0], &ref = words[1];
  auto c = app::getClient(devMode);
  auto [id, label] = resolveThreadRef(*c, url, ref);
  // sub doubles as the last part of the method name; commentsCmd lets only "resolve" and "reopen"
  // through to here.
  std::string raw = callComments(*c, "tunnel.comments." + sub,
                                 bj::object{{"url", configstore::normaliseLookupURL(url)}, {"comment_id", id}});
  c->close();
  if (out.isJSON())
    out.json(raw);
  else
    out.success((sub == "resolve" ? "Resolved " : "Reopened ") + label + ".");
}

}  // namespace

// The last status flag wins, but the first plain word stays the URL. Unknown flags and further
// plain words are ignored. On a bad version the function returns early with error set, so callers
// must test error before they use the other fields.
CommentsListFlags parseCommentsListFlags(const std::vector<std::string>& words) {
  CommentsListFlags f;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--open" || w == "--resolved" || w == "--all") {
      // Cuts the two dashes, so "--resolved" gives the status "resolved".
      f.status = w.substr(2);
    } else if (w == "--page") {
      if (i + 1 < words.size()) f.page = words[++i];
    } else if (w == "--version") {
      if (i + 1 >= words.size()) continue;
      const std::string& v = words[++i];
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // from_chars stops at the first character that does not fit, so end must have reached the
      // end of the word: "3x" is refused although 3 was read. Also refused are an empty word, 0,
      // negative numbers and values beyond 64 bits.
      if (ec != std::errc() || end != v.data() + v.size() || v.empty() || n < 1) {
        f.error = "--version needs a version number, got " + goQuote(v);
        return f;
      }
      f.version = n;
    } else if (!w.empty() && w[0] != '-' && f.url.empty()) {
      f.url = w;
    }
  }
  return f;
}

// Drops one leading #, so "#12" and "12" both give 12. "##12", "12a", "0" and an empty string give
// nullopt, which callers take to mean a comment id.
std::optional<std::int64_t> parseThreadRef(const std::string& ref) {
  std::string_view digits = ref;
  if (!digits.empty() && digits[0] == '#') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 1) return std::nullopt;
  return n;
}

void commentsCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  std::string usage = commandHelp("comments").value_or("");
  if (words.empty()) failWith(usage);
  const std::string& sub = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (sub == "ls" || sub == "list") return listCmd(devMode, rest, out);
  if (sub == "show") return showCmd(devMode, rest, out);
  if (sub == "reply") return replyCmd(devMode, rest, out);
  // These two differ only in the method called and the confirmation, so they share one function.
  if (sub == "resolve" || sub == "reopen") return setStatusCmd(devMode, sub, rest, out);
  failWith("Unknown comments command: " + sub + "\n" + usage);
}

}  // namespace wendrift::cli
