/*
 * Relays comment calls to the backend under the account credential. A handler that takes params
 * decodes and checks them first, then fetches the credential, then opens a time limit, so a
 * refused call sends no request. The call is awaited through commentsCall, which settles what the
 * caller sees on failure. Answers go back as the backend spelled them, apart from the delete and
 * review-link answers, which are built here. Replies, status changes, deletes and snapshot changes
 * also start a poll, but only once the backend has accepted them.
 */
#include "modules/tunnel/features/comments/comments_methods.hpp"

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "modules/tunnel/backend/backend_client.hpp"
#include "modules/tunnel/features/common/method_params.hpp"

namespace wendrift::tunnel::features {

namespace bj = boost::json;

namespace {

// A backend call with the backend's comment errors kept as coded errors
// and a network failure shown as the fixed sentence alone.
template <class T>
Task<T> commentsCall(Task<T> call) {
  // Holds the value outside the try block, so T needs no default constructor.
  std::optional<T> result;
  try {
    result = co_await std::move(call);
  } catch (const std::exception& e) {
    if (is(e, kErrBackendUnreachable)) throw Error(std::string(kErrBackendUnreachable.text));
    // A bare throw passes on the original exception object, so its code survives; throwing e would
    // slice it down to std::exception.
    throw;
  }
  // The optional is filled by now, since both ways out of the catch throw.
  co_return std::move(*result);
}

// Needed beside the template because std::optional<void> is not allowed; deleteComment is awaited
// through this one.
Task<void> commentsCall(Task<void> call) {
  try {
    co_await std::move(call);
  } catch (const std::exception& e) {
    if (is(e, kErrBackendUnreachable)) throw Error(std::string(kErrBackendUnreachable.text));
    throw;
  }
}

// The backend's answer as the method's result, unchanged.
bj::value passThrough(std::string body) {
  // The text is checked but not rebuilt, so a number sent as 1.50 stays 1.50 and members keep
  // their order.
  if (!json::valid(body)) throw Error("Decoding response: invalid JSON");
  return json::raw(std::move(body));
}

// A missing member becomes "", so the decoders below refuse missing and empty with one check.
std::string text(const bj::object& o, std::string_view key) { return params::optionalString(o, key).value_or(""); }

// May return an empty string; openReview does the refusing.
std::string decodeURL(const std::string& raw) {
  return decodeParams(raw, [](const bj::object& o) { return text(o, "url"); });
}

struct CommentRef {
  std::string url;
  std::string commentId;
};
CommentRef decodeCommentRef(const std::string& raw) {
  auto ref = decodeParams(raw, [](const bj::object& o) { return CommentRef{text(o, "url"), text(o, "comment_id")}; });
  // Checked after decodeParams has returned: callers get this sentence bare, while a wrong JSON
  // type is reported with "Invalid params: " in front.
  if (ref.url.empty() || ref.commentId.empty()) throw Error("url and comment_id are required");
  return ref;
}

CommentsQuery decodeList(const std::string& raw) {
  auto q = decodeParams(raw, [](const bj::object& o) {
    // Filled by position, and the first four are all strings, so a swapped pair would still
    // compile. version_seq stays optional because 0 is a real filter: 0 is sent as version_seq=0,
    // while a missing one is left out of the query.
    return CommentsQuery{text(o, "url"), text(o, "status"), text(o, "page"), text(o, "author"),
                         params::optionalInt(o, "version_seq")};
  });
  if (q.tunnelURL.empty()) throw Error("url is required");
  return q;
}

struct Reply {
  std::string url;
  std::string parentId;
  std::string body;
  std::string displayName;
};
Reply decodeReply(const std::string& raw) {
  auto r = decodeParams(raw, [](const bj::object& o) {
    return Reply{text(o, "url"), text(o, "parent_id"), text(o, "body"), text(o, "display_name")};
  });
  // displayName is not required here; a backend that wants one answers with its own coded error.
  if (r.url.empty() || r.parentId.empty() || r.body.empty()) throw Error("url, parent_id and body are required");
  return r;
}

struct MarkRead {
  std::string url;
  // No value means every thread; a list means just those comments.
  std::optional<std::vector<std::string>> ids;
};
MarkRead decodeMarkRead(const std::string& raw) {
  auto m = decodeParams(raw, [](const bj::object& o) { return MarkRead{text(o, "url"), optionalStrings(o, "comment_ids")}; });
  if (m.url.empty()) throw Error("url is required");
  // markRead turns a missing list into an empty one, so letting [] through would mark every thread
  // read instead of none.
  if (m.ids && m.ids->empty()) throw Error("comment_ids must not be empty (omit it to mark every thread read)");
  return m;
}

CommentPrefs decodePrefs(const std::string& raw) {
  // Carries the missing mute.url out of the callback, so that refusal can be thrown after
  // decodeParams like the other required-field checks.
  struct Decoded {
    CommentPrefs prefs;
    bool muteWithoutURL = false;
  };
  auto d = decodeParams(raw, [](const bj::object& o) {
    Decoded d;
    d.prefs.digestCadence = params::optionalString(o, "digest_cadence");
    d.prefs.guestEmails = params::optionalBool(o, "guest_emails");
    // A null mute counts as not given, so {"mute":null} alone ends in the "Provide ..." refusal
    // below.
    if (auto* mute = o.if_contains("mute"); mute && !mute->is_null()) {
      if (!mute->is_object())
        throw Error(fmt::format("json: cannot unmarshal {} into field mute", params::kindName(*mute)));
      const auto& m = mute->as_object();
      // A missing muted is taken as false, so {"url":"a.test"} sends an unmute for that tunnel.
      d.prefs.mute = CommentMute{params::optionalBool(m, "muted").value_or(false), text(m, "url")};
      d.muteWithoutURL = d.prefs.mute->tunnelURL.empty();
    }
    return d;
  });
  if (d.muteWithoutURL) throw Error("mute.url is required");
  // Tests whether each setting was given, not its value: {"guest_emails":false} is a valid update.
  if (!d.prefs.digestCadence && !d.prefs.guestEmails && !d.prefs.mute)
    throw Error("Provide digest_cadence, guest_emails or mute to update");
  return d.prefs;
}

struct SnapshotComments {
  std::string url;
  std::string state;
};
SnapshotComments decodeSnapshotComments(const std::string& raw) {
  auto s = decodeParams(raw, [](const bj::object& o) { return SnapshotComments{text(o, "url"), text(o, "state")}; });
  if (s.url.empty()) throw Error("url is required");
  // Exact, case-sensitive match with no default; a missing state arrives as "" and is refused here
  // too.
  if (s.state != "off" && s.state != "open" && s.state != "paused")
    throw Error("state must be one of: off, open, paused");
  return s;
}

}  // namespace

// Only the token is escaped, so host must already be fit for a URL. Token "a&b" gives
// wd_user=a%26b and cannot start a second query parameter.
std::string reviewLink(const std::string& host, const std::string& token) {
  return "https://" + host + "/?wd_user=" + queryEscape(token);
}

CommentsMethods::CommentsMethods(std::shared_ptr<FeatureHost> host, std::shared_ptr<CommentsPoll> poll)
    : host_(std::move(host)), poll_(std::move(poll)) {}

Task<RpcResult> CommentsMethods::status(Context caller, std::string) {
  std::string key = host_->rpcCredential();
  // The limit lives in the coroutine frame until the answer is in, because the backend call runs
  // on its context. The same holds in each handler below.
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  auto call = host_->backend().commentsStatus(limit.ctx(), key);
  auto body = co_await commentsCall(std::move(call));
  co_return passThrough(std::move(body));
}

Task<RpcResult> CommentsMethods::list(Context caller, std::string params) {
  auto query = decodeList(params);
  std::string key = host_->rpcCredential();
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  auto call = host_->backend().listComments(limit.ctx(), key, query);
  auto body = co_await commentsCall(std::move(call));
  co_return passThrough(std::move(body));
}

Task<RpcResult> CommentsMethods::reply(Context caller, std::string params) {
  auto r = decodeReply(params);
  std::string key = host_->rpcCredential();
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  auto call = host_->backend().replyComment(limit.ctx(), key, r.url, r.parentId, r.body, r.displayName);
  auto body = co_await commentsCall(std::move(call));
  // Reached only when the backend took the reply, since a failure throws above. The answer does
  // not wait for the poll to finish.
  poll_->refreshCommentsStatus();
  co_return passThrough(std::move(body));
}

Task<RpcResult> CommentsMethods::resolve(Context caller, std::string params) {
  std::string status = "resolved";
  auto answer = co_await setStatus(std::move(caller), std::move(params), std::move(status));
  co_return answer;
}

Task<RpcResult> CommentsMethods::reopen(Context caller, std::string params) {
  std::string status = "open";
  auto answer = co_await setStatus(std::move(caller), std::move(params), std::move(status));
  co_return answer;
}

// Shared path of resolve and reopen, which differ only in the status word they pass, "resolved" or
// "open".
Task<RpcResult> CommentsMethods::setStatus(Context caller, std::string params, std::string status) {
  auto ref = decodeCommentRef(params);
  std::string key = host_->rpcCredential();
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  auto call = host_->backend().setCommentStatus(limit.ctx(), key, ref.url, ref.commentId, status);
  auto body = co_await commentsCall(std::move(call));
  poll_->refreshCommentsStatus();
  co_return passThrough(std::move(body));
}

Task<RpcResult> CommentsMethods::remove(Context caller, std::string params) {
  auto ref = decodeCommentRef(params);
  std::string key = host_->rpcCredential();
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  auto call = host_->backend().deleteComment(limit.ctx(), key, ref.url, ref.commentId);
  // There is no body to relay, so the caller gets a fixed {"status":"ok"} once this returns
  // without throwing.
  co_await commentsCall(std::move(call));
  poll_->refreshCommentsStatus();
  co_return modules::statusAnswer("ok");
}

Task<RpcResult> CommentsMethods::openReview(Context caller, std::string params) {
  auto url = decodeURL(params);
  if (url.empty()) throw Error("url is required");
  std::string key = host_->rpcCredential();
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  auto call = host_->backend().createCommentsOwnerToken(limit.ctx(), key, url);
  auto owner = co_await commentsCall(std::move(call));
  bj::object answer{{"expires_in", owner.expiresIn}, {"review_url", reviewLink(url, owner.token)},
                    {"token", owner.token}};
  co_return bj::value(json::sorted(std::move(answer)));
}

Task<RpcResult> CommentsMethods::markRead(Context caller, std::string params) {
  auto m = decodeMarkRead(params);
  std::string key = host_->rpcCredential();
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  // The empty list stands for every thread, which is unambiguous only because decodeMarkRead has
  // already refused an explicit [].
  auto call = host_->backend().markCommentsRead(limit.ctx(), key, m.url, m.ids.value_or(std::vector<std::string>{}));
  auto body = co_await commentsCall(std::move(call));
  co_return passThrough(std::move(body));
}

Task<RpcResult> CommentsMethods::getPrefs(Context caller, std::string) {
  std::string key = host_->rpcCredential();
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  auto call = host_->backend().commentPrefs(limit.ctx(), key);
  auto body = co_await commentsCall(std::move(call));
  co_return passThrough(std::move(body));
}

Task<RpcResult> CommentsMethods::setPrefs(Context caller, std::string params) {
  auto prefs = decodePrefs(params);
  std::string key = host_->rpcCredential();
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  auto call = host_->backend().setCommentPrefs(limit.ctx(), key, prefs);
  auto body = co_await commentsCall(std::move(call));
  co_return passThrough(std::move(body));
}

Task<RpcResult> CommentsMethods::setSnapshotComments(Context caller, std::string params) {
  auto s = decodeSnapshotComments(params);
  std::string key = host_->rpcCredential();
  ScopedTimeout limit(host_->callContext(caller), kFeatureCallTimeout);
  auto call = host_->backend().setSnapshotComments(limit.ctx(), key, s.url, s.state);
  auto body = co_await commentsCall(std::move(call));
  // Changing the snapshot's comment state starts a poll as comment changes do; markRead and
  // setPrefs start none.
  poll_->refreshCommentsStatus();
  co_return passThrough(std::move(body));
}

}  // namespace wendrift::tunnel::features
