// One HTTP/1.1 exchange carried from a data stream to the local target.

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "base/async.hpp"
#include "base/http_parser.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "configstore/header_template.hpp"
#include "forwarding/basic_auth.hpp"
#include "forwarding/body_copy.hpp"
#include "forwarding/header_rules.hpp"
#include "modules/inspector/client_ip.hpp"
#include "modules/inspector/inspector_module.hpp"
#include "modules/stats/stats.hpp"
#include "modules/tunnel/forwarder/answers.hpp"
#include "modules/tunnel/forwarder/forwarder.hpp"
#include "modules/tunnel/forwarder/splice.hpp"

namespace wendrift::tunnel::forwarder {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

using forwarding::kBodyBlock;
constexpr std::string_view kErrorHeaderPrefix = "X-Wendrift-Error";

using RequestParser = BoundedRequestParser<http::buffer_body>;
using ResponseParser = BoundedResponseParser<http::buffer_body>;

Task<void> writeAnswer(std::shared_ptr<Stream> stream, std::string text) {
  AsyncStream s(stream);
  auto r = co_await asio::async_write(s, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)r;
}

// The parts of the target URL an exchange needs.
struct TargetUrl {
  bool tls = false;
  std::string scheme;
  std::string host;          // without port, no brackets
  std::string hostWithPort;  // as written
  std::string port;          // explicit or the scheme's default
};

std::optional<TargetUrl> parseTargetUrl(const std::string& text, std::string& error) {
  auto r = boost::urls::parse_uri(text);
  if (!r) {
    error = r.error().message();
    return std::nullopt;
  }
  TargetUrl t;
  t.scheme = toLower(r->scheme());
  t.tls = t.scheme == "https";
  t.host = std::string(r->encoded_host_address());
  t.hostWithPort = std::string(r->encoded_host_and_port());
  t.port = r->has_port() ? std::string(r->port()) : (t.tls ? "443" : "80");
  if (t.host.empty()) {
    error = "missing host";
    return std::nullopt;
  }
  return t;
}

// Everything one exchange holds, kept in one frame for its helpers.
struct Exchange {
  std::shared_ptr<Stream> stream;
  AsyncStream visitor;
  beast::flat_buffer visitorBuf;
  RequestParser request;
  forwarding::BodyCopy requestTee;
  forwarding::BodyCopy responseTee;
  std::unique_ptr<TargetConnection> conn;
  beast::flat_buffer targetBuf;
  std::optional<ResponseParser> response;
  bool requestSent = false;
  error_code ec;

  Exchange(std::shared_ptr<Stream> s, std::int64_t limit)
      : stream(s), visitor(s), requestTee(limit), responseTee(limit) {
    request.body_limit(boost::none);
  }
};

// The first failure of a relay, and whether it came from the side written to.
struct RelayResult {
  error_code ec;
  bool writing = false;
};

// Streams one message, head then body, from a parser on one side to the
// other side as it arrives; every body byte passes the tee.
template <bool IsRequest, class From, class To>
Task<RelayResult> relayMessage(From& from, beast::flat_buffer& fromBuf,
                               http::parser<IsRequest, http::buffer_body>& parser, To& to, forwarding::BodyCopy& tee) {
  auto& msg = parser.get();
  http::serializer<IsRequest, http::buffer_body> sr{msg};
  auto [hec, hn] = co_await http::async_write_header(to, sr, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return RelayResult{hec, true};
  // A body of known length smaller than a piece gets a buffer its size,
  // uncleared: a small exchange costs no bulk-sized allocation.
  std::size_t bufSize = parser.is_done() ? 0 : kBodyBlock;
  if (auto left = parser.content_length_remaining()) bufSize = std::min<std::size_t>(bufSize, *left);
  auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
  // The parser empties fromBuf into buf every time, so without room the
  // body would move 512 bytes at a time.
  if (bufSize) fromBuf.reserve(bufSize);
  do {
    if (!parser.is_done()) {
      msg.body().data = buf.get();
      msg.body().size = bufSize;
      auto [rec, rn] = co_await http::async_read_some(from, fromBuf, parser, asio::as_tuple(asio::use_awaitable));
      if (rec == http::error::need_buffer) rec = {};
      if (rec) co_return RelayResult{rec, false};
      std::size_t got = bufSize - msg.body().size;
      tee.add(std::string_view(buf.get(), got));
      msg.body().size = got;
      msg.body().data = buf.get();
      msg.body().more = !parser.is_done();
      // A read that parsed only a chunk header gives no bytes: an empty
      // chunk would be the last one and end the body early.
      if (got == 0 && msg.body().more) continue;
    } else {
      msg.body().data = nullptr;
      msg.body().size = 0;
      msg.body().more = false;
    }
    auto [wec, wn] = co_await http::async_write(to, sr, asio::as_tuple(asio::use_awaitable));
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return RelayResult{wec, true};
  } while (!sr.is_done());
  co_return RelayResult{};
}

// Reads the head of the target's answer, passing over 1xx answers other
// than 101.
Task<error_code> readAnswerHead(Exchange& x, bool head) {
  for (;;) {
    x.response.emplace();
    x.response->body_limit(boost::none);
    if (head) x.response->skip(true);
    auto [rec, rn] =
        co_await http::async_read_header(*x.conn, x.targetBuf, *x.response, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    auto status = x.response->get().result_int();
    if (status >= 200 || status == 101) co_return error_code{};
  }
}

// Sends the request with its streamed body and reads the answer's head.
// Failures land in x.ec.
Task<void> roundTrip(Exchange& x, TargetPool& pool, TargetAddress addr, bool head) {
  x.conn = co_await pool.acquire(addr, x.ec);
  if (x.ec) co_return;
  auto sent = co_await relayMessage(x.visitor, x.visitorBuf, x.request, *x.conn, x.requestTee);
  if (sent.ec && sent.writing) {
    // A target may answer (401, 413) before it reads the body, then close:
    // that answer is the visitor's, not a proxy error.
    auto early = co_await readAnswerHead(x, head);
    x.ec = early ? sent.ec : error_code{};
    co_return;
  }
  x.ec = sent.ec;
  if (x.ec) co_return;
  x.requestSent = true;
  auto answered = co_await readAnswerHead(x, head);
  x.ec = answered;
}

// Streams the answer's body to the visitor. Failures land in x.ec.
Task<void> relayResponse(Exchange& x) {
  auto relayed = co_await relayMessage(*x.conn, x.targetBuf, *x.response, x.visitor, x.responseTee);
  x.ec = relayed.ec;
}

// Reads the rest of the visitor's body into the capture, up to the limit.
Task<void> drainRequest(Exchange& x) {
  auto& req = x.request.get();
  std::vector<char> buf(kBodyBlock);
  x.visitorBuf.reserve(kBodyBlock);  // room for more than 512 bytes a read, as in relayMessage
  while (!x.request.is_done() && !x.requestTee.exceeded()) {
    req.body().data = buf.data();
    req.body().size = buf.size();
    auto [ec, n] =
        co_await http::async_read_some(x.visitor, x.visitorBuf, x.request, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    x.requestTee.add(std::string_view(buf.data(), buf.size() - req.body().size));
    if (ec) break;
  }
}

std::string clientIp(const http::fields& f) {
  return inspector::extractClientIp([&f](std::string_view name) { return std::string(f[name]); }, "");
}

std::string bufferedText(const beast::flat_buffer& b) {
  auto d = b.data();
  return std::string(static_cast<const char*>(d.data()), d.size());
}

// The visitor's request as the target gets it: a Host when it had none,
// the forwarding headers of the edge's TLS front, then the endpoint's rules.
void forwardedRequest(http::request_header<>& req, const TargetUrl& url, const std::string& visitorHost,
                      const configstore::EndpointConfig& endpoint) {
  if (visitorHost.empty()) req.set(http::field::host, url.hostWithPort);
  req.set("X-Forwarded-Host", visitorHost);
  req.set("X-Forwarded-Proto", "https");
  req.set("X-Forwarded-Port", "443");
  auto rules = configstore::compileHeaders(endpoint.headers);
  configstore::HeaderVariables vars{{std::string(configstore::kVarTargetHost), url.host},
                                    {std::string(configstore::kVarOriginalHost), visitorHost}};
  forwarding::FieldsTarget fr(req);
  configstore::applyHeaders(rules, vars, fr);
}

models::CapturedRequest requestRecord(const http::request_header<>& req, const EndpointRef& ref,
                                      const TargetUrl& url, const std::string& visitorHost, Time start) {
  models::CapturedRequest r;
  r.id = inspector::InspectorModule::makeRequestId();
  r.projectId = ref.projectId;
  r.serviceId = ref.serviceId;
  r.endpointIdx = ref.index;
  r.method = std::string(req.method_string());
  std::string path(req.target());
  r.url = url.scheme + "://" + url.hostWithPort + path;
  r.host = std::string(req[http::field::host]);
  r.originalHost = visitorHost;
  r.path = std::move(path);
  r.ip = clientIp(req);
  r.headers = forwarding::headerMap(req, {"host"});
  if (!r.host.empty()) r.headers["host"] = r.host;
  r.timestamp = start;
  return r;
}

// A target's answer never carries the headers of the forwarder's own 502.
void dropErrorHeaders(http::fields& res) {
  std::vector<std::string> ours;
  for (const auto& f : res)
    if (configstore::canonicalHeaderKey(f.name_string()).starts_with(kErrorHeaderPrefix))
      ours.emplace_back(f.name_string());
  for (const auto& name : ours) res.erase(name);
}

// What the capture records of the answer an exchange ended with.
struct AnswerSeen {
  int status = 0;
  const http::fields* headers = nullptr;  // none when the target gave no answer
  std::string codings;                    // the target's Transfer-Encoding
  bool withBody = false;
};

// Hands the exchange to the inspector when capture is still on, queued off
// the stream's path so the visitor never waits for it.
void pushCapture(const std::shared_ptr<inspector::InspectorModule>& insp, bool endpointInspects,
                 inspector::CapturedExchange& cap, Exchange& x, SteadyClock::time_point start,
                 const AnswerSeen& answer) {
  // No record was made when capture was off as the exchange began.
  if (!insp || !insp->enabled() || !endpointInspects || cap.request.id.empty()) return;
  cap.request.bodySize = static_cast<std::int64_t>(x.requestTee.kept().size());
  cap.request.isBodySaved = x.requestTee.saved();
  cap.requestBody = x.requestTee.takeKept();
  cap.response.requestId = cap.request.id;
  cap.response.statusCode = answer.status;
  if (answer.headers) {
    cap.response.headers = forwarding::headerMap(*answer.headers, {"transfer-encoding"});
    if (!answer.codings.empty()) cap.response.headers["transfer-encoding"] = answer.codings;
  }
  if (answer.withBody) {
    cap.response.bodySize = static_cast<std::int64_t>(x.responseTee.kept().size());
    cap.response.bodyBytes = x.responseTee.total();
    cap.response.isBodySaved = x.responseTee.saved();
    cap.responseBody = x.responseTee.takeKept();
  }
  cap.response.duration = SteadyClock::now() - start;
  cap.response.timestamp = now();
  insp->capture(std::move(cap));
}

void count(const std::shared_ptr<modules::stats::StatsModule>& stats, const EndpointRef& ref, int status,
           const Exchange& x, std::int64_t responseBytes) {
  if (stats) stats->record(ref.projectId, ref.serviceId, ref.index, status, x.requestTee.total(), responseBytes);
}

}  // namespace

Task<void> Forwarder::forwardHttp(std::shared_ptr<Stream> stream, TunnelTarget target,
                                  std::optional<configstore::EndpointConfig> endpoint, Logger log) {
  std::int64_t limit = insp_ ? insp_->maxBodySize() : kDefaultBodyLimit;
  if (limit <= 0) limit = kDefaultBodyLimit;
  // Nothing of the bodies is copied while nobody captures them.
  bool captureOn = insp_ && insp_->enabled() && endpoint && endpoint->inspect;
  Exchange x(stream, captureOn ? limit : 0);
  auto [rec, rn] =
      co_await http::async_read_header(x.visitor, x.visitorBuf, x.request, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    log.debug("failed to read HTTP request from tunnel stream", {{"error", rec.message()}});
    co_return;
  }
  std::string urlError;
  auto url = parseTargetUrl(target.targetUrl, urlError);
  if (!endpoint) {
    // A registered tunnel whose endpoint is gone is never served without
    // the credentials it may have had.
    log.warn("no endpoint for tunnel URL", {{"tunnel_url", target.tunnelUrl}});
    std::string page = proxyErrorAnswer(kCodeOther, url ? url->hostWithPort : target.localAddr);
    co_await writeAnswer(stream, std::move(page));
    co_return;
  }
  auto& req = x.request.get();
  std::string authorization(req[http::field::authorization]);
  if (!forwarding::basicAuthPasses(endpoint->basicAuth, authorization)) {
    std::string answer(kUnauthorizedAnswer);
    co_await writeAnswer(stream, std::move(answer));
    co_return;
  }
  if (!url) {
    log.debug("failed to parse target URL", {{"url", target.targetUrl}, {"error", urlError}});
    co_return;
  }

  auto startTime = now();
  auto startSteady = SteadyClock::now();
  std::string visitorHost(req[http::field::host]);
  forwardedRequest(req, *url, visitorHost, *endpoint);
  bool isHead = req.method() == http::verb::head;

  // The request record as sent; built now, before the body streams.
  inspector::CapturedExchange cap;
  if (captureOn) {
    cap.request = requestRecord(req, target.ref, *url, visitorHost, startTime);
    if (auto length = x.request.content_length()) x.requestTee.expect(*length);
  }

  TargetAddress addr{url->tls, url->host, url->port};
  Context streamCtx = stream->context();
  bool abandoned = false;
  try {
    co_await async::withContext(streamCtx, roundTrip(x, pool_, addr, isHead));
  } catch (const std::exception&) {
    abandoned = true;
  }

  if (abandoned || x.ec) {
    std::string why = abandoned ? (streamCtx.err() ? streamCtx.err()->message() : "canceled") : x.ec.message();
    log.debug("proxy error", {{"target", target.targetUrl}, {"error", why}});
    if (x.conn) x.conn->close();
    int status = 499;
    if (!abandoned && !streamCtx.done()) {
      status = 502;
      std::string page = proxyErrorAnswer(classifyRoundTripError(x.ec), url->hostWithPort);
      co_await writeAnswer(stream, std::move(page));
    }
    if (captureOn && !abandoned && !x.requestSent) co_await drainRequest(x);
    pushCapture(insp_, endpoint->inspect, cap, x, startSteady, AnswerSeen{status, nullptr, {}, false});
    count(stats_, target.ref, status, x, 0);
    co_return;
  }

  auto& res = x.response->get();
  if (auto length = x.response->content_length()) x.responseTee.expect(*length);
  dropErrorHeaders(res);
  std::string codings(res[http::field::transfer_encoding]);
  int status = static_cast<int>(res.result_int());

  if (status == 101) {
    http::response_serializer<http::buffer_body> sr{res};
    auto [wec, wn] = co_await http::async_write_header(x.visitor, sr, asio::as_tuple(asio::use_awaitable));
    count(stats_, target.ref, 101, x, 0);
    pushCapture(insp_, endpoint->inspect, cap, x, startSteady, AnswerSeen{101, &res, codings, false});
    if (wec) {
      x.conn->close();
      co_return;
    }
    SpliceOptions opts;
    opts.toTargetFirst = bufferedText(x.visitorBuf);
    opts.toVisitorFirst = bufferedText(x.targetBuf);
    auto counts = co_await splice(stream, *x.conn, std::move(opts));
    if (stats_)
      stats_->recordBytes(target.ref.projectId, target.ref.serviceId, target.ref.index, counts.toTarget,
                          counts.toVisitor);
    co_return;
  }

  // Read before the hop-by-hop fields go: "Connection: close" (or HTTP/1.0
  // without keep-alive) means the target ends this connection.
  bool keepAlive = x.response->keep_alive();
  bool chunked = res.chunked();
  forwarding::eraseFields(res, forwarding::kAnswerHopByHop);
  if (chunked) res.chunked(true);
  try {
    co_await async::withContext(streamCtx, relayResponse(x));
  } catch (const std::exception&) {
    abandoned = true;
  }
  if (!abandoned && !x.ec && x.response->is_done() && keepAlive && x.requestSent)
    pool_.release(addr, std::move(x.conn));
  else
    x.conn->close();
  pushCapture(insp_, endpoint->inspect, cap, x, startSteady, AnswerSeen{status, &res, codings, true});
  count(stats_, target.ref, status, x, x.responseTee.total());
}

}  // namespace wendrift::tunnel::forwarder
