// The Snapshot calls of the backend client.
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "modules/tunnel/backend/client_impl.hpp"

namespace wendrift::tunnel {

namespace http = boost::beast::http;
namespace bj = boost::json;

// Asks the backend for a snapshot slot and returns its version, upload URL and expiry. The strings
// are taken by value because a coroutine can outlive the caller's arguments across a suspension.
Task<SnapshotCreation> BackendClient::createSnapshot(Context ctx, std::string accountKey, std::string tunnelURL,
                                                     std::int64_t sizeBytes, std::int64_t fileCount) const {
  // The copy lives in the coroutine frame, so nothing after the first co_await goes through this
  // client object.
  auto impl = impl_;
  auto body = json::sorted({{"file_count", fileCount}, {"size_bytes", sizeBytes}, {"tunnel_url", tunnelURL}});
  auto resp = co_await impl->send(std::move(ctx), impl->request(http::verb::post, "/api/v1/snapshot", accountKey, bj::value(body)));
  throwIfReadFailed(resp);
  // Only 200 is decoded as a success. Even another 2xx, such as 201, ends in the error at the
  // bottom.
  if (resp.status == 200) co_return decodeBody<SnapshotCreation>(resp.body);
  if (resp.status == 403) throw parseBackend403(resp.body);
  throw backendMessageError(resp.status, resp.body);
}

// Sends the archive to the URL given. The request is built by hand rather than with impl->request,
// and no account key goes into it.
Task<void> BackendClient::uploadSnapshotArchive(Context ctx, std::string uploadURL, std::string archive) const {
  auto impl = impl_;
  auto parsed = boost::urls::parse_absolute_uri(uploadURL);
  // Checked before the scheme is read below. An absolute URI must have a scheme and cannot have a
  // fragment, so a relative path or a URL with "#" fails here.
  if (!parsed) throw Error(fmt::format("parse {}: {}", goQuote(uploadURL), parsed.error().message()));
  // The archive goes only over TLS, unless the backend itself is plain
  // HTTP (development or a local test backend).
  bool plainBackend = hasPrefix(toLower(impl->opts.baseURL), "http://");
  auto scheme = toLower(parsed->scheme());
  if (scheme != "https" && !(scheme == "http" && plainBackend))
    throw Error(fmt::format("Snapshot upload URL must use https: {}", goQuote(uploadURL)));

  HttpRequest req;
  req.method(http::verb::put);
  req.url = uploadURL;
  req.bodyLimit = kMaxResponseBody;
  req.set(http::field::content_type, "application/gzip");
  // Moved, so a large archive is not copied a second time.
  req.body() = std::move(archive);
  HttpResponse resp;
  // Failures of the transfer itself leave as backendUnreachable; an HTTP error status is no
  // exception and is handled below.
  try {
    resp = co_await impl->upload.send(std::move(ctx), std::move(req));
  } catch (const std::exception& e) {
    throw backendUnreachable(e);
  }
  // Redirects are not followed: anything outside 2xx fails.
  if (resp.status < 200 || resp.status > 299)
    throw errorf("Snapshot upload failed (HTTP {}): {}", resp.status, resp.body);
}

// Returns the captured_at text, or an empty string when the backend leaves it out or sends null.
Task<std::string> BackendClient::commitSnapshot(Context ctx, std::string accountKey, std::string tunnelURL,
                                                std::string version) const {
  auto impl = impl_;
  auto body = json::sorted({{"tunnel_url", tunnelURL}, {"version", version}});
  auto resp = co_await impl->send(std::move(ctx),
                                  impl->request(http::verb::post, "/api/v1/snapshot/commit", accountKey, bj::value(body)));
  throwIfReadFailed(resp);
  if (resp.status != 200) throw backendMessageError(resp.status, resp.body);
  auto v = parseBody(resp.body, "Decoding response");
  const bj::object* o = v.if_object();
  // A wrong type and a refusal are kept apart: {"ok":1} is an unexpected answer, while a missing,
  // null or false ok passes this check and throws the backend's message below.
  const bj::value* ok = o ? o->if_contains("ok") : nullptr;
  const bj::value* at = o ? o->if_contains("captured_at") : nullptr;
  if (!o || (ok && !ok->is_bool() && !ok->is_null()) || (at && !at->is_string() && !at->is_null()))
    throw Error("Decoding response: unexpected commit answer");
  // A refused commit must not pass for a published one.
  if (!ok || !ok->is_bool() || !ok->as_bool()) throw backendMessageError(resp.status, resp.body);
  co_return at && at->is_string() ? std::string(at->as_string()) : std::string();
}

Task<void> BackendClient::deleteSnapshot(Context ctx, std::string accountKey, std::string tunnelURL) const {
  auto impl = impl_;
  auto req = json::sorted({{"tunnel_url", tunnelURL}});
  auto resp = co_await impl->send(std::move(ctx), impl->request(http::verb::delete_, "/api/v1/snapshot", accountKey,
                                                                bj::value(std::move(req))));
  // A 404 counts as done, so deleting a snapshot twice succeeds both times.
  if (resp.status == 200 || resp.status == 204 || resp.status == 404) co_return;
  throw backendMessageError(resp.status, resp.body);
}

Task<std::vector<std::string>> BackendClient::listActiveSnapshots(Context ctx, std::string accountKey) const {
  auto impl = impl_;
  auto body = co_await impl->getWhole(std::move(ctx), std::move(accountKey), "/api/v1/snapshot/status",
                                      "Decoding snapshot status");
  co_return decodeList<std::string>(body, "tunnel_urls", "Decoding snapshot status");
}

}  // namespace wendrift::tunnel
