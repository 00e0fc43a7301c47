/*
 * Sends one HTTP/1.1 request over a new connection and returns the status, the headers and a
 * bounded body of the answer. sendOnce checks the request, fixes the deadline and awaits run,
 * which splits the URL into an Endpoint, builds the message, connects and, for https, does the TLS
 * handshake. exchange is a template over the stream, so plain and TLS connections share the same
 * write and read steps. Calls share no state: resolver, connection and parser live in the
 * coroutines of a single call.
 */
#include "modules/inspector/replay_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/error.hpp"
#include "base/http_parser.hpp"
#include "base/strings.hpp"

namespace wendrift::inspector {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using steady = std::chrono::steady_clock;

namespace {

// Go's header limit for answers.
constexpr size_t kChunk = 64 * 1024;

bool isTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// Tab and bytes from 0x80 up are allowed, and so is an empty value. CR and LF are refused, since
// they would end the header line early.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// The view returned points into url, so the caller's string must outlive it. A URL without a
// scheme does not parse and throws.
urls::url_view parseUrl(const std::string& url) {
  auto u = urls::parse_uri(url);
  if (!u) throw errorf("parse {}: {}", goQuote(url), u.error().message());
  return *u;
}

struct Endpoint {
  bool tls = false;
  std::string host;  // for resolving and SNI: no brackets
  std::string port;
  std::string target;
  std::string authority;
};

Endpoint endpointOf(const std::string& url) {
  auto u = parseUrl(url);
  Endpoint e;
  auto scheme = toLower(u.scheme());
  if (scheme == "https")
    e.tls = true;
  else if (scheme != "http")
    throw errorf("unsupported protocol scheme {}", goQuote(u.scheme()));
  // host() keeps the brackets of an IPv6 literal, which the resolver does not take: "[::1]" has to
  // become "::1".
  if (u.host_type() == urls::host_type::ipv6)
    e.host = u.host_ipv6_address().to_string();
  else
    e.host = u.host();
  if (e.host.empty()) throw errorf("no Host in request URL");
  e.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (e.tls ? "443" : "80");
  e.target = std::string(u.encoded_target());
  if (e.target.empty() || e.target.front() != '/') e.target.insert(0, "/");
  e.authority = std::string(u.encoded_host_and_port());
  return e;
}

http::request<http::string_body> makeMessage(const OutgoingRequest& r, const Endpoint& e) {
  http::request<http::string_body> req;
  req.method_string(r.method);
  req.target(e.target);
  req.version(11);
  req.set(http::field::host, r.host.empty() ? e.authority : r.host);
  for (auto& [name, value] : r.headers) req.set(name, value);
  req.body() = r.body;
  // Comes after the headers and the body because it works out Content-Length from the body and
  // replaces a length copied from the headers.
  req.prepare_payload();
  return req;
}

template <class Stream>
asio::awaitable<IncomingResponse> exchange(Stream& stream, http::request<http::string_body>& req,
                                           std::int64_t limit) {
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buf;
  BoundedResponseParser<http::buffer_body> parser;
  // The parser's own limit would turn a large answer into an error; the loop below stops at limit
  // instead.
  parser.body_limit(boost::none);
  // An answer to HEAD can state a length with no body following, and the parser would wait for it.
  // This must be set before the header is read.
  if (req.method() == http::verb::head) parser.skip(true);
  co_await http::async_read_header(stream, buf, parser, asio::use_awaitable);

  IncomingResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  for (auto& f : parser.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  // The body up to the limit; a failing read ends it where it stopped.
  std::string chunk(kChunk, '\0');
  while (!parser.is_done() && static_cast<std::int64_t>(out.body.size()) < limit) {
    // With a limit of 100000 the first round offers 65536 bytes and the second 34464.
    size_t room = std::min<std::int64_t>(kChunk, limit - static_cast<std::int64_t>(out.body.size()));
    parser.get().body().data = chunk.data();
    parser.get().body().size = room;
    auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    // The parser lowers size to the space left over, so the difference is what it wrote: 65536
    // offered and 65000 left means 536 bytes. Appending before the error check keeps bytes that
    // came along with a failure.
    out.body.append(chunk.data(), room - parser.get().body().size);
    // need_buffer just says that the chunk is full, so the loop goes on with a fresh one.
    if (ec && ec != http::error::need_buffer) break;
  }
  co_return out;
}

asio::awaitable<IncomingResponse> run(OutgoingRequest request, std::int64_t limit, steady::time_point deadline) {
  auto e = endpointOf(request.url);
  auto req = makeMessage(request, e);
  auto ex = co_await asio::this_coro::executor;

  // Targets are local: the lookup is not raced against the deadline (a
  // pending getaddrinfo cannot be cut short anyway).
  asio::ip::tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(e.host, e.port, asio::use_awaitable);

  beast::tcp_stream tcp(ex);
  // Set once and not renewed, so connecting, handshake, writing and reading draw on the same time.
  tcp.expires_at(deadline);
  co_await tcp.async_connect(endpoints, asio::use_awaitable);
  if (!e.tls) co_return co_await exchange(tcp, req, limit);

  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), tls);
  boost::system::error_code ignored;
  asio::ip::make_address(e.host, ignored);
  // SNI carries DNS names, not addresses, so it is set when host does not parse as an IP. It has
  // to precede the handshake, whose first message contains it.
  if (ignored) SSL_set_tlsext_host_name(stream.native_handle(), e.host.c_str());
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return co_await exchange(stream, req, limit);
}

}  // namespace

void checkRequest(const OutgoingRequest& request) {
  if (!isToken(request.method)) throw errorf("net/http: invalid method {}", goQuote(request.method));
  parseUrl(request.url);
}

// Returns an empty string for a URL that does not parse, where parseUrl would throw.
std::string urlAuthority(const std::string& url) {
  auto u = urls::parse_uri(url);
  return u ? std::string(u->encoded_host_and_port()) : std::string();
}

asio::awaitable<IncomingResponse> sendOnce(OutgoingRequest request, std::int64_t bodyReadLimit,
                                           steady::duration timeout) {
  checkRequest(request);
  for (auto& [name, value] : request.headers) {
    if (!isToken(name)) throw errorf("net/http: invalid header field name {}", goQuote(name));
    if (!isFieldValue(value)) throw errorf("net/http: invalid header field value for {}", goQuote(name));
  }
  if (!isFieldValue(request.host)) throw errorf("http: invalid Host header");
  // Taken before the host lookup, so a slow lookup uses up part of the timeout.
  auto deadline = steady::now() + timeout;
  try {
    // Awaited inside the try block, so that a timeout in run is caught here and becomes the
    // deadline error.
    co_return co_await run(std::move(request), bodyReadLimit, deadline);
  } catch (const boost::system::system_error& e) {
    if (e.code() == beast::error::timeout) throw Error(errors::kDeadlineExceeded);
    throw;
  }
}

}  // namespace wendrift::inspector
