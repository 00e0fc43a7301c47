// The review-comment calls of the backend client.
#include <boost/beast/http.hpp>
#include <boost/url/params_ref.hpp>
#include <boost/url/url.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "modules/tunnel/backend/client_impl.hpp"

namespace wendrift::tunnel {

namespace bj = boost::json;

namespace {

// Tells a machine code from prose: "rate_limited" passes, while "Not found" fails on its capital
// and its space. An empty string is no slug.
bool isSlug(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// An answer {"error": "<slug>", "message": "<text>"} as a coded error.
std::optional<Error> slugError(std::string_view body) {
  auto v = json::tryParse(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto* e = v->as_object().if_contains("error");
  auto* m = v->as_object().if_contains("message");
  // Both fields must be usable, or the body is left for the caller's next reading. The order of
  // the tests matters, since as_string may be called only after is_string holds.
  if (!e || !e->is_string() || !isSlug(e->as_string()) || !m || !m->is_string() || m->as_string().empty())
    return std::nullopt;
  return Error::coded(std::string(e->as_string()), std::string(m->as_string()));
}

}  // namespace

// Empty author, page and status are left out, but tunnel_url is sent even when empty, and
// version_seq is sent whenever it is set, including 0. Page "2", tunnel URL "t" and version 0 give
// "page=2&tunnel_url=t&version_seq=0". A new key must be pushed at its alphabetical place, because
// nothing sorts the list afterwards.
std::string CommentsQuery::encode() const {
  // Keys in alphabetical order.
  std::vector<std::pair<std::string_view, std::string>> params;
  if (!author.empty()) params.emplace_back("author", author);
  if (!page.empty()) params.emplace_back("page", page);
  if (!status.empty()) params.emplace_back("status", status);
  params.emplace_back("tunnel_url", tunnelURL);
  if (versionSeq) params.emplace_back("version_seq", std::to_string(*versionSeq));
  std::string out;
  for (auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

// The shared path of the comment calls in this part of the client: returns the body of an accepted
// status as raw text and throws for any other. The arguments are taken by value so that they live
// in the coroutine's frame, since exchange is handed references to them and may suspend.
Task<std::string> BackendClient::doCommentsRequest(Context ctx, std::string accountKey, std::string method,
                                                   std::string path, std::optional<bj::value> body,
                                                   std::vector<unsigned> accepted) const {
  // The copied pointer keeps the Impl alive while the call is suspended, even if the client is
  // destroyed.
  auto impl = impl_;
  auto resp = co_await impl->exchange(std::move(ctx), accountKey, method, path, body);
  if (isAccepted(accepted, resp.status)) co_return std::move(resp.body);
  // The slug reading comes before the 403 one: parseBackend403 wants an integer "code", so a 403
  // with only a slug and a message would end there as the generic "Backend returned 403" text.
  if (auto slug = slugError(resp.body)) throw *slug;
  if (resp.status == 403) throw parseBackend403(resp.body);
  throw backendMessageError(resp.status, resp.body);
}

// The body is handed back undecoded, as in the other calls here that return a string.
Task<std::string> BackendClient::commentsStatus(Context ctx, std::string accountKey) const {
  co_return co_await doCommentsRequest(std::move(ctx), std::move(accountKey), "GET", "/api/v1/comments/status",
                                       std::nullopt, kOK);
}

Task<std::string> BackendClient::listComments(Context ctx, std::string accountKey, CommentsQuery query) const {
  co_return co_await doCommentsRequest(std::move(ctx), std::move(accountKey), "GET",
                                       "/api/v1/comments?" + query.encode(), std::nullopt, kOK);
}

Task<std::string> BackendClient::replyComment(Context ctx, std::string accountKey, std::string tunnelURL,
                                              std::string parentID, std::string text,
                                              std::string displayName) const {
  bj::object req{{"body", text}, {"parent_id", parentID}, {"tunnel_url", tunnelURL}};
  // The name is left out rather than sent empty. It is added before json::sorted runs below, so it
  // takes part in the ordering.
  if (!displayName.empty()) req["display_name"] = displayName;
  // Success is 201 alone here, so a 200 answer would be thrown as an error.
  co_return co_await doCommentsRequest(std::move(ctx), std::move(accountKey), "POST", "/api/v1/comments",
                                       bj::value(json::sorted(std::move(req))), kCreated);
}

Task<std::string> BackendClient::setCommentStatus(Context ctx, std::string accountKey, std::string tunnelURL,
                                                  std::string commentID, std::string status) const {
  auto req = json::sorted({{"comment_id", commentID}, {"status", status}, {"tunnel_url", tunnelURL}});
  co_return co_await doCommentsRequest(
      std::move(ctx), std::move(accountKey), "PATCH", "/api/v1/comment",
      bj::value(std::move(req)), kOK);
}

Task<void> BackendClient::deleteComment(Context ctx, std::string accountKey, std::string tunnelURL,
                                        std::string commentID) const {
  auto req = json::sorted({{"comment_id", commentID}, {"tunnel_url", tunnelURL}});
  // Either 200 or 204 counts as deleted, and any body that comes with it is dropped.
  co_await doCommentsRequest(std::move(ctx), std::move(accountKey), "DELETE", "/api/v1/comment",
                             bj::value(std::move(req)),
                             kOKOrNoContent);
}

Task<CommentsOwnerToken> BackendClient::createCommentsOwnerToken(Context ctx, std::string accountKey,
                                                                 std::string tunnelURL) const {
  auto req = json::sorted({{"tunnel_url", tunnelURL}});
  auto body = co_await doCommentsRequest(std::move(ctx), std::move(accountKey), "POST",
                                         "/api/v1/comments/owner-token",
                                         bj::value(std::move(req)), kOK);
  // A 200 whose body does not decode still fails, with a text that starts "Decoding response".
  co_return decodeBody<CommentsOwnerToken>(body);
}

Task<std::string> BackendClient::markCommentsRead(Context ctx, std::string accountKey, std::string tunnelURL,
                                                  std::vector<std::string> commentIDs) const {
  bj::object req;
  // An empty list means every comment of the tunnel, not none. A caller whose own filtering leaves
  // no IDs must skip the call, or it marks them all read.
  if (commentIDs.empty())
    req = json::sorted({{"all", true}, {"tunnel_url", tunnelURL}});
  else
    req = json::sorted({{"comment_ids", bj::value_from(commentIDs)}, {"tunnel_url", tunnelURL}});
  co_return co_await doCommentsRequest(std::move(ctx), std::move(accountKey), "POST", "/api/v1/comments/mark-read",
                                       bj::value(std::move(req)), kOK);
}

Task<std::string> BackendClient::setSnapshotComments(Context ctx, std::string accountKey, std::string tunnelURL,
                                                     std::string state) const {
  auto req = json::sorted({{"state", state}, {"tunnel_url", tunnelURL}});
  co_return co_await doCommentsRequest(std::move(ctx), std::move(accountKey), "POST", "/api/v1/snapshot/comments",
                                       bj::value(std::move(req)),
                                       kOK);
}

Task<std::string> BackendClient::commentPrefs(Context ctx, std::string accountKey) const {
  co_return co_await doCommentsRequest(std::move(ctx), std::move(accountKey), "GET", "/api/v1/comments/prefs",
                                       std::nullopt, kOK);
}

Task<std::string> BackendClient::setCommentPrefs(Context ctx, std::string accountKey, CommentPrefs prefs) const {
  bj::object req;
  // Each field is tested for presence, not for its value, so the request names just the settings
  // the caller filled in. With none set, an empty object is still posted.
  if (prefs.digestCadence) req["digest_cadence"] = *prefs.digestCadence;
  if (prefs.guestEmails) req["guest_emails"] = *prefs.guestEmails;
  if (prefs.mute) req["mute"] = json::sorted({{"muted", prefs.mute->muted}, {"tunnel_url", prefs.mute->tunnelURL}});
  co_return co_await doCommentsRequest(std::move(ctx), std::move(accountKey), "POST", "/api/v1/comments/prefs",
                                       bj::value(json::sorted(std::move(req))), kOK);
}

}  // namespace wendrift::tunnel
