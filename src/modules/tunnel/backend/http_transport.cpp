/*
 * Sends HTTP/1.1 requests over plain TCP or verified TLS, directly or through an HTTP proxy, and
 * keeps finished connections for reuse. The public roundTrip gives each call its own strand; the
 * inner one parses the address, picks a proxy, takes an idle connection or dials one, and runs the
 * exchange. A Guard on the same strand cancels or closes whatever step is under way when the
 * context ends, so the steps must keep its abort pointing at live objects. The idle pool is shared
 * between calls and needs its mutex.
 */
#include "modules/tunnel/backend/http_transport.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include "base/error.hpp"
#include "base/on_first_use.hpp"
#include "base/strings.hpp"

namespace wendrift::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A variable set to the empty string counts as unset, so an empty upper-case one still falls
// through to the lower-case name.
std::string env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

// A name other than localhost does not parse as an address and so is not loopback; nothing is
// looked up.
bool isLoopback(std::string_view host) {
  if (toLower(host) == "localhost") return true;
  error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

// One NO_PROXY entry: "*", a host or domain (".x" or "x" match x and its
// subdomains), an IP address or a CIDR prefix, each with an optional port.
bool noProxyMatches(std::string entry, std::string_view host, std::string_view port) {
  if (entry == "*") return true;
  error_code ec;
  auto hostAddr = asio::ip::make_address(std::string(host), ec);
  bool hostIsIP = !ec;
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    if (!hostIsIP) return false;
    if (hostAddr.is_v4()) {
      auto net = asio::ip::make_network_v4(entry, ec);
      return !ec && asio::ip::make_network_v4(hostAddr.to_v4(), net.prefix_length()).canonical() == net.canonical();
    }
    auto net = asio::ip::make_network_v6(entry, ec);
    return !ec && asio::ip::make_network_v6(hostAddr.to_v6(), net.prefix_length()).canonical() == net.canonical();
  }
  std::string entryPort;
  // Exactly one colon marks a port; an entry with more is taken for a bare IPv6 address and left
  // whole.
  if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
    entryPort = entry.substr(colon + 1);
    entry.resize(colon);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  if (entry.size() > 1 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  std::string h = toLower(host);
  entry = toLower(entry);
  if (hasPrefix(entry, ".")) return hasSuffix(h, entry) || h == entry.substr(1);
  // The added dot keeps the match on a label boundary: "example.test" covers "a.example.test" but
  // not "myexample.test".
  return h == entry || hasSuffix(h, "." + entry);
}

std::string base64(std::string_view in) {
  // Four characters for each started group of three bytes, so 5 bytes give 8. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Go's url.Error spelling of the method: "Get", "Post", "Delete".
std::string titleMethod(std::string_view m) {
  std::string s = toLower(m);
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;
  std::string hostHeader;
  std::string pathAndQuery;
};

Target parseTarget(const std::string& url) {
  auto r = boost::urls::parse_absolute_uri(url);
  if (!r) throw Error(fmt::format("parse {}: {}", goQuote(url), r.error().message()));
  Target t;
  t.scheme = toLower(r->scheme());
  if (t.scheme != "http" && t.scheme != "https")
    throw Error(fmt::format("unsupported protocol scheme {}", goQuote(r->scheme())));
  // host_name is empty for an IP literal, so the address form is used then, which carries no
  // brackets.
  t.host = r->host_name().empty() ? std::string(r->encoded_host_address()) : std::string(r->host_name());
  if (t.host.empty()) throw Error(fmt::format("{}: no Host in request URL", goQuote(url)));
  t.port = r->has_port() && !r->port().empty() ? std::string(r->port()) : (t.scheme == "https" ? "443" : "80");
  t.hostHeader = std::string(r->encoded_host_and_port());
  t.pathAndQuery = r->encoded_path().empty() ? "/" : std::string(r->encoded_path());
  if (r->has_query()) t.pathAndQuery += "?" + std::string(r->encoded_query());
  return t;
}

struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." or empty
  std::string key() const { return host + ":" + port; }
};

Proxy parseProxy(const std::string& text) {
  std::string full = text.find("://") == std::string::npos ? "http://" + text : text;
  auto r = boost::urls::parse_absolute_uri(full);
  if (!r) throw Error(fmt::format("invalid proxy address {}: {}", goQuote(text), r.error().message()));
  if (toLower(r->scheme()) != "http")
    throw Error(fmt::format("proxy scheme {} is not supported", goQuote(r->scheme())));
  Proxy p;
  p.host = r->host_name().empty() ? std::string(r->encoded_host_address()) : std::string(r->host_name());
  p.port = r->has_port() && !r->port().empty() ? std::string(r->port()) : "80";
  // user() and password() return percent-decoded text, which is what the Basic scheme encodes.
  if (r->has_userinfo()) p.authorization = "Basic " + base64(std::string(r->user()) + ":" + std::string(r->password()));
  return p;
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct Conn {
  // The order matters: index 0 is plain and index 1 is TLS, and both socket() and roundTrip pick
  // the stream by index.
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  beast::flat_buffer buffer;
  SteadyClock::time_point idleSince;

  tcp::socket& socket() {
    if (auto* p = std::get_if<0>(&stream)) return (*p)->socket();
    return beast::get_lowest_layer(*std::get<1>(stream)).socket();
  }
  void close() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
};

// Ends the exchange when ctx ends: runs abort on the strand once ctx is
// cancelled or its deadline passes.
struct Guard : std::enable_shared_from_this<Guard> {
  explicit Guard(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  DoneRegistration reg;
  std::function<void()> abort;
  bool fired = false;

  void arm(const Context& ctx) {
    // The callbacks hold weak pointers, so one that runs after the call has ended finds no guard
    // and does nothing.
    std::weak_ptr<Guard> weak = shared_from_this();
    if (auto d = ctx.deadline()) {
      timer.expires_at(*d);
      timer.async_wait([weak](error_code ec) {
        if (auto g = weak.lock(); g && !ec) g->fire();
      });
    }
    // Cancellation may come from another thread, so the work is posted to the strand, where it
    // can't overlap the coroutine's own steps.
    reg = ctx.onCancel([weak, s = strand] {
      asio::post(s, [weak] {
        if (auto g = weak.lock()) g->fire();
      });
    });
  }
  void fire() {
    if (fired) return;
    // Set even when no abort is in place, so that a step finishing just then can still see that
    // the context ended.
    fired = true;
    if (abort) abort();
  }
  void disarm() {
    reg = DoneRegistration();
    timer.cancel();
    // A timer callback already queued can't be cancelled any more; with abort empty it has nothing
    // to act on.
    abort = nullptr;
  }
};

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  return ProxySettings{env("HTTP_PROXY", "http_proxy"), env("HTTPS_PROXY", "https_proxy"), env("NO_PROXY", "no_proxy")};
}

// Returns nullopt for a direct connection. Loopback hosts go direct whatever the settings say, and
// the first matching noProxy entry ends the search.
std::optional<std::string> ProxySettings::proxyFor(std::string_view scheme, std::string_view host,
                                                   std::string_view port) const {
  const std::string& proxy = scheme == "https" ? httpsProxy : httpProxy;
  if (proxy.empty() || isLoopback(host)) return std::nullopt;
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty() && noProxyMatches(std::string(item), host, port)) return std::nullopt;
  }
  return proxy;
}

std::string TransportOptions::defaultCAFile() {
  const char* v = std::getenv("WENDRIFT_CA_FILE");
  return v ? v : "";
}

struct HttpTransport::Impl {
  explicit Impl(TransportOptions o) : opts(std::move(o)), tls([caFile = opts.caFile] { return verifyingClient(caFile); }) {}

  // The CA file adds to the default verify paths instead of replacing them, and a file that can't
  // be loaded throws.
  static ssl::context verifyingClient(const std::string& caFile) {
    ssl::context tls(ssl::context::tls_client);
    error_code ec;
    tls.set_default_verify_paths(ec);
    if (!caFile.empty()) {
      tls.load_verify_file(caFile, ec);
      if (ec) throw Error(fmt::format("Loading CA file {}: {}", caFile, ec.message()));
    }
    tls.set_verify_mode(ssl::verify_peer);
    return tls;
  }

  TransportOptions opts;
  OnFirstUse<ssl::context> tls;
  // Guards idle. It is held only for the queue work, never across a co_await.
  std::mutex mu;
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle;

  // Takes the most recently parked connection first, as it is the likeliest to be still open.
  // Expired ones met on the way are destroyed, which closes them. Returns null when none is left.
  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = SteadyClock::now();
    while (!it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (now - c->idleSince < opts.idleTimeout) return c;
    }
    return nullptr;
  }

  void putIdle(const std::string& key, std::unique_ptr<Conn> c) {
    c->idleSince = SteadyClock::now();
    std::lock_guard lock(mu);
    auto& q = idle[key];
    // At the cap the oldest goes: with room for 2 and A, B parked, adding C drops A.
    if (q.size() >= opts.maxIdlePerHost) q.pop_front();
    q.push_back(std::move(c));
  }

  // Opens a connection ready for a request: lookup, connect, the proxy tunnel for https, then the
  // TLS handshake. Sockets are made on ex and not on the call's strand, because a pooled
  // connection outlives the call that dialled it.
  Task<std::unique_ptr<Conn>> dial(asio::any_io_executor ex, const Target& t, const std::optional<Proxy>& proxy,
                                   Guard& guard) {
    tcp::resolver resolver(ex);
    guard.abort = [&resolver] { resolver.cancel(); };
    const std::string& host = proxy ? proxy->host : t.host;
    const std::string& port = proxy ? proxy->port : t.port;
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    guard.abort = nullptr;
    // Checked before the lookup's own result, so that an ended context is not reported as a DNS
    // failure. The checks after connect and handshake do the same.
    if (guard.fired) throw boost::system::system_error(asio::error::operation_aborted);
    if (rec) throw Error(fmt::format("dial tcp: lookup {}: {}", host, rec.message()));

    auto plain = std::make_unique<PlainStream>(ex);
    guard.abort = [&plain] {
      error_code ignored;
      plain->socket().close(ignored);
    };
    auto [cec, ep] = co_await plain->async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (guard.fired) throw boost::system::system_error(asio::error::operation_aborted);
    if (cec) throw Error(fmt::format("dial tcp {}:{}: {}", host, port, cec.message()));

    auto conn = std::make_unique<Conn>();
    // Only https needs a tunnel; plain http through a proxy is sent to it as an ordinary request
    // with an absolute address.
    if (proxy && t.scheme == "https") {
      http::request<http::empty_body> connect(http::verb::connect, t.host + ":" + t.port, 11);
      connect.set(http::field::host, t.host + ":" + t.port);
      if (!proxy->authorization.empty()) connect.set(http::field::proxy_authorization, proxy->authorization);
      co_await http::async_write(*plain, connect, asio::use_awaitable);
      http::response_parser<http::empty_body> p;
      // An answer to CONNECT has no body, so the parser must stop after the head and not wait for
      // one.
      p.skip(true);
      co_await http::async_read_header(*plain, conn->buffer, p, asio::use_awaitable);
      if (p.get().result_int() != 200)
        throw Error(fmt::format("proxyconnect tcp: {} {}", p.get().result_int(), std::string(p.get().reason())));
      // The same buffer later holds decrypted answer bytes, so nothing of the proxy's plain answer
      // may stay in it.
      conn->buffer.consume(conn->buffer.size());
    }
    if (t.scheme == "https") {
      auto s = std::make_unique<TlsStream>(std::move(*plain), tls.get());
      plain.reset();
      // The previous abort refers to plain, which is now empty, so it must be replaced before the
      // next suspension.
      guard.abort = [&s] {
        error_code ignored;
        beast::get_lowest_layer(*s).socket().close(ignored);
      };
      error_code notIP;
      asio::ip::make_address(t.host, notIP);
      // A parse error means the host is a name. Server name indication takes names only, so IP
      // literals are left out; the certificate check below covers both.
      if (notIP) SSL_set_tlsext_host_name(s->native_handle(), t.host.c_str());
      s->set_verify_callback(ssl::host_name_verification(t.host));
      auto [hec] = co_await s->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (guard.fired) throw boost::system::system_error(asio::error::operation_aborted);
      if (hec) throw Error(fmt::format("tls: {}", hec.message()));
      conn->stream = std::move(s);
    } else {
      conn->stream = std::move(plain);
    }
    guard.abort = nullptr;
    co_return conn;
  }

  // One exchange on a connection. Throws a system_error when the exchange
  // failed before the head of the answer arrived.
  template <class Stream>
  Task<HttpResponse> exchange(Stream& s, Conn& conn, HttpRequest& req, bool& reusable) {
    co_await http::async_write(s, static_cast<http::request<http::string_body>&>(req), asio::use_awaitable);
    http::response_parser<http::buffer_body> p;
    p.body_limit(boost::none);
    co_await http::async_read_header(s, conn.buffer, p, asio::use_awaitable);

    HttpResponse resp;
    resp.status = p.get().result_int();
    resp.location = std::string(p.get()[http::field::location]);
    bool whole = req.wholeSuccessBody && resp.status == 200;
    // npos stands for no limit. A 200 with wholeSuccessBody set ignores bodyLimit, while other
    // statuses still obey it.
    std::size_t limit = whole ? std::string::npos : req.bodyLimit.value_or(std::string::npos);
    char chunk[16384];
    bool cut = false;
    while (!p.is_done()) {
      p.get().body().data = chunk;
      p.get().body().size = sizeof chunk;
      auto [ec, n] = co_await http::async_read(s, conn.buffer, p, asio::as_tuple(asio::use_awaitable));
      // need_buffer only says that chunk is full; the loop empties it and reads on.
      if (ec == http::error::need_buffer) ec = {};
      std::size_t got = sizeof chunk - p.get().body().size;
      std::size_t room = limit - resp.body.size();
      resp.body.append(chunk, std::min(got, room));
      if (ec) {
        bool early = ec == http::error::partial_message || ec == ssl::error::stream_truncated;
        // A failure in the body does not throw: the status and the part read so far are returned
        // with the error beside them.
        resp.readError = std::make_exception_ptr(Error(early ? "unexpected EOF" : ec.message()));
        break;
      }
      // With a limit of 10, a finished body of 10 bytes is complete, but one of 12 is stored as 10
      // and marked cut.
      if (got >= room && !(p.is_done() && got == room)) {
        cut = true;
        break;
      }
    }
    // After a cut or failed read, unread body bytes may remain on the connection, and the next
    // exchange would take them for its answer's head.
    reusable = p.is_done() && !cut && !resp.readError && p.get().keep_alive();
    co_return resp;
  }

  Task<HttpResponse> roundTrip(asio::strand<asio::any_io_executor> strand, asio::any_io_executor ex, Context ctx,
                               HttpRequest req) {
    Target t = parseTarget(req.url);
    std::optional<Proxy> proxy;
    if (auto p = opts.proxies.proxyFor(t.scheme, t.host, t.port)) proxy = parseProxy(*p);
    std::string key = t.scheme + "://" + t.host + ":" + t.port + (proxy ? "|" + proxy->key() : "");

    req.set(http::field::host, t.hostHeader);
    // Without a tunnel the proxy needs the full address in the request line, and its credentials
    // travel on the request itself. For https they go on the CONNECT instead, so the target server
    // does not get them.
    if (proxy && t.scheme == "http") {
      req.target(t.scheme + "://" + t.hostHeader + t.pathAndQuery);
      if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
    } else {
      req.target(t.pathAndQuery);
    }
    req.version(11);
    req.keep_alive(true);
    // An empty POST or PUT still announces a length of 0, while a GET without a body is sent
    // without the header.
    if (!req.body().empty() || req.method() == http::verb::post || req.method() == http::verb::put ||
        req.method() == http::verb::patch)
      req.prepare_payload();

    auto fail = [&](std::string_view reason) -> Error {
      std::string msg = fmt::format("{} {}: {}", titleMethod(req.method_string()), goQuote(req.url), reason);
      if (auto e = ctx.err()) return Error::wrapping(fmt::format("{} {}: {}", titleMethod(req.method_string()),
                                                                 goQuote(req.url), e->message()),
                                                     *e);
      return Error(std::move(msg));
    };

    if (auto e = ctx.err()) throw fail(e->message());
    auto guard = std::make_shared<Guard>(strand);
    guard->arm(ctx);
    // Disarms on each way out, thrown errors included.
    struct Disarm {
      std::shared_ptr<Guard> g;
      ~Disarm() { g->disarm(); }
    } disarm{guard};

    // Runs at most twice: only the first attempt may take an idle connection, and the second
    // always dials.
    for (int attempt = 0;; ++attempt) {
      auto conn = attempt == 0 ? takeIdle(key) : nullptr;
      bool reused = conn != nullptr;
      try {
        if (!conn) conn = co_await dial(ex, t, proxy, *guard);
      } catch (const Error& e) {
        guard->abort = nullptr;
        throw fail(e.message());
      } catch (const boost::system::system_error& e) {
        guard->abort = nullptr;
        throw fail(e.code().message());
      }
      Conn* c = conn.get();
      // The raw pointer stays valid when conn is moved, since the Conn itself does not move.
      guard->abort = [c] { c->close(); };
      bool reusable = false;
      try {
        // (No co_await inside ?: — g++ 12 destroys its result twice.)
        HttpResponse resp;
        if (auto* tls = std::get_if<1>(&conn->stream))
          resp = co_await exchange(**tls, *conn, req, reusable);
        else
          resp = co_await exchange(*std::get<0>(conn->stream), *conn, req, reusable);
        // Must come before putIdle, or a late cancellation would close a connection that another
        // call has since taken.
        guard->abort = nullptr;
        // Closing the socket shows up as a read error; the context's error is the true cause and
        // takes its place.
        if (guard->fired && resp.readError) {
          if (auto e = ctx.err()) resp.readError = std::make_exception_ptr(*e);
        }
        if (reusable)
          putIdle(key, std::move(conn));
        else
          conn->close();
        co_return resp;
      } catch (const boost::system::system_error& e) {
        guard->abort = nullptr;
        conn->close();
        // Tested before the retry, because the guard's own close fails the exchange too and must
        // not lead to a new dial. The reason is empty as fail puts in the context's error.
        if (guard->fired) throw fail("");
        // A kept connection the server has closed meanwhile: dial afresh.
        if (reused) continue;
        auto ec = e.code();
        bool eof = ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated;
        throw fail(eof ? "EOF" : ec.message());
      }
    }
  }
};

HttpTransport::HttpTransport(TransportOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Task<HttpResponse> HttpTransport::roundTrip(Context ctx, HttpRequest req) {
  auto ex = co_await asio::this_coro::executor;
  // One strand per call puts the coroutine and its guard in sequence even when several threads run
  // the executor.
  auto strand = asio::make_strand(ex);
  // Keeps the Impl, with its pool and TLS context, alive until the answer is in, even if the
  // transport is destroyed first.
  auto impl = impl_;
  auto trip = impl->roundTrip(strand, ex, std::move(ctx), std::move(req));
  auto answer = co_await asio::co_spawn(strand, std::move(trip), asio::use_awaitable);
  co_return answer;
}

}  // namespace wendrift::tunnel
