#pragma once
// The HTTP(S) transport under the backend client: pooled keep-alive
// connections, TLS with verification (system roots plus the PEM file named by
// WENDRIFT_CA_FILE), proxies from the standard environment variables (HTTPS
// through an HTTP CONNECT tunnel), and the caller's Context ending the
// exchange at any point. Redirects are never followed.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/context.hpp"

namespace wendrift::tunnel {

template <class T = void>
using Task = boost::asio::awaitable<T>;

struct HttpRequest : boost::beast::http::request<boost::beast::http::string_body> {
  // The absolute http or https URL; the transport sets target and Host.
  std::string url;
  // The most body bytes kept; the rest is neither read nor kept.
  std::optional<std::size_t> bodyLimit;
  // A 200 answer's body is read whole; bodyLimit holds for the others.
  bool wholeSuccessBody = false;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
  std::string location;  // the Location header, for redirects
  // Set when reading the body failed after the head arrived.
  std::exception_ptr readError;
};

// HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper or lower case), read the way
// the usual HTTP clients read them: loopback targets are never proxied.
struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  static ProxySettings fromEnvironment();
  // The proxy URL for a target, or nullopt to dial it directly.
  std::optional<std::string> proxyFor(std::string_view scheme, std::string_view host, std::string_view port) const;
};

struct TransportOptions {
  ProxySettings proxies = ProxySettings::fromEnvironment();
  // Extra trust anchors; defaults to $WENDRIFT_CA_FILE.
  std::string caFile = defaultCAFile();
  std::size_t maxIdlePerHost = 4;
  std::chrono::seconds idleTimeout{90};

  static std::string defaultCAFile();
};

// Copies share one pool. Safe for concurrent use.
class HttpTransport {
 public:
  // Throws Error when the CA file cannot be loaded.
  explicit HttpTransport(TransportOptions opts = {});

  // Sends the request and reads the answer. Throws Error when no answer
  // arrives; its text is "<Method> \"<url>\": <reason>" and, when ctx ended
  // the exchange, it wraps ctx's error.
  Task<HttpResponse> roundTrip(Context ctx, HttpRequest req);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// An HTTP client: a transport under an overall time-out per request.
template <class Transport>
class HttpClient {
 public:
  HttpClient(Transport t, SteadyClock::duration timeout) : transport_(std::move(t)), timeout_(timeout) {}

  Task<HttpResponse> send(Context ctx, HttpRequest req) {
    auto [limited, cancel] = Context::withTimeout(ctx, timeout_);
    auto resp = co_await transport_.roundTrip(limited, std::move(req));
    cancel();
    co_return resp;
  }

 private:
  Transport transport_;
  SteadyClock::duration timeout_;
};

}  // namespace wendrift::tunnel
