#pragma once
// What every backend call shares: the address, the account-key header, the
// JSON body, the read limit and the "unreachable" wrapping.

#include <optional>
#include <string>

#include <boost/beast/http/verb.hpp>
#include <boost/json.hpp>

#include "modules/tunnel/backend/backend_client.hpp"
#include "surface/transport.hpp"

namespace wendrift::tunnel {

struct BackendClient::Impl {
  explicit Impl(BackendClientOptions o);

  BackendClientOptions opts;
  HttpTransport transport;
  mutable HttpClient<surface::Transport<HttpTransport>> http;
  mutable HttpClient<HttpTransport> upload;

  HttpRequest request(boost::beast::http::verb method, const std::string& path, const std::string& accountKey,
                      const std::optional<boost::json::value>& body) const;
  // Sends through the surface client; no answer becomes ErrBackendUnreachable.
  Task<HttpResponse> send(Context ctx, HttpRequest req) const;
  // A GET whose 200 body is read whole and returned; any other status is
  // "Backend returned HTTP %d: %s" and a broken body "<context>: <cause>".
  Task<std::string> getWhole(Context ctx, std::string accountKey, std::string path, std::string context) const;
  // A call whose body is read before its status is looked at: returns the
  // body of an accepted status, else the answer for the caller to judge.
  Task<HttpResponse> exchange(Context ctx, const std::string& accountKey, const std::string& method,
                              const std::string& path, const std::optional<boost::json::value>& body) const;
  void fillEdge(EdgeServer& e) const;
};

bool isAccepted(const std::vector<unsigned>& accepted, unsigned status);

// "Reading response: <cause>" when reading the body failed.
void throwIfReadFailed(const HttpResponse& resp);

// The JSON value of a success body; failures read "<context>: <cause>".
boost::json::value parseBody(std::string_view body, std::string_view context);
template <class T>
T decodeBody(std::string_view body, std::string_view context = "Decoding response") {
  auto v = parseBody(body, context);
  try {
    return boost::json::value_to<T>(v);
  } catch (const std::exception& e) {
    throw Error::wrap(context, e);
  }
}

// The list under key of a success body.
template <class T>
std::vector<T> decodeList(std::string_view body, std::string_view key, std::string_view context) {
  auto v = parseBody(body, context);
  try {
    std::vector<T> out;
    if (!v.is_object()) throw Error("expected an object");
    auto* list = v.as_object().if_contains(key);
    if (!list || list->is_null()) return out;
    if (!list->is_array()) throw Error(fmt::format("cannot decode {} as a list", key));
    for (auto& item : list->as_array()) out.push_back(boost::json::value_to<T>(item));
    return out;
  } catch (const std::exception& e) {
    throw Error::wrap(context, e);
  }
}

boost::beast::http::verb parseMethod(const std::string& method);

// Accepted statuses (named so coroutine calls need no braced lists).
using Statuses = std::vector<unsigned>;
inline const Statuses kOK{200};
inline const Statuses kCreated{201};
inline const Statuses kOKOrNoContent{200, 204};
inline const Statuses kOKNoContentOrNotFound{200, 204, 404};

}  // namespace wendrift::tunnel
