// One HTTP/1.1 exchange carried from a data stream to the local target.

#include <algorithm>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/http_parser.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "configstore/header_template.hpp"
#include "configstore/target_url.hpp"
#include "forwarding/basic_auth.hpp"
#include "forwarding/body_copy.hpp"
#include "forwarding/capture_record.hpp"
#include "forwarding/header_rules.hpp"
#include "forwarding/relay.hpp"
#include "forwarding/splice.hpp"
#include "modules/inspector/client_ip.hpp"
#include "modules/inspector/inspector_module.hpp"
#include "modules/stats/stats.hpp"
#include "modules/tunnel/forwarder/answers.hpp"
#include "modules/tunnel/forwarder/forwarder.hpp"
#include "modules/tunnel/forwarder/stream_watch.hpp"
#include "modules/tunnel/forwarder/visitor_stream.hpp"

namespace wendrift::tunnel::forwarder {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kErrorHeaderPrefix = "X-Wendrift-Error";
// Errors come back as values, so each step can choose between answering, closing and dropping
// instead of unwinding.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using RequestParser = InPlaceBodyParser<true>;

// Takes the text by value so that it lives in the coroutine's frame until the write ends. A failed
// write is ignored, as no caller has another answer to send.
Task<void> writeAnswer(std::shared_ptr<Stream> stream, std::string text) {
  AsyncStream s(stream);
  auto r = co_await asio::async_write(s, asio::buffer(text), kTuple);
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

// Returns none with the reason in error when the URL is refused or lacks a scheme or host; on
// success error is left as it was.
std::optional<TargetUrl> parseTargetUrl(const std::string& text, std::string& error) {
  auto parsed = configstore::parseTargetURL(text);
  if (const auto* refusal = std::get_if<std::string>(&parsed)) {
    error = *refusal;
    return std::nullopt;
  }
  const auto& url = std::get<configstore::TargetURL>(parsed);
  if (url.scheme.empty()) {
    error = "missing protocol scheme";
    return std::nullopt;
  }
  if (url.host.empty()) {
    error = "missing host";
    return std::nullopt;
  }
  TargetUrl t;
  t.scheme = url.scheme;
  t.tls = t.scheme == "https";
  t.host = url.host;
  // A host with colons is an IPv6 address and needs brackets before a port can follow: "::1" with
  // port "3000" gives "[::1]:3000".
  std::string bracketed = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  t.hostWithPort = url.port.empty() ? bracketed : bracketed + ":" + url.port;
  // hostWithPort leaves a missing port out, but the dial needs one: https with host "app.local"
  // gives hostWithPort "app.local" and port "443".
  t.port = !url.port.empty() ? url.port : (t.tls ? "443" : "80");
  return t;
}

// Both bodies' copies: kept while capture is on, counted always.
struct BodyCopies {
  forwarding::BodyCopy requestTee;
  forwarding::BodyCopy responseTee;
};

std::string clientIp(const http::fields& f) {
  return inspector::extractClientIp(f, "");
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
  // set() replaces the fields of that name, so what the visitor sent under these names is
  // discarded. The value is empty when the visitor gave no Host.
  req.set("X-Forwarded-Host", visitorHost);
  req.set("X-Forwarded-Proto", "https");
  req.set("X-Forwarded-Port", "443");
  // Applied last, so an endpoint's rule can override the Host and forwarding headers set above.
  // The target host variable is the bare host, "localhost" for a target on "localhost:3000".
  auto rules = configstore::compileHeaders(endpoint.headers);
  configstore::HeaderVariables vars{{std::string(configstore::kVarTargetHost), url.host},
                                    {std::string(configstore::kVarOriginalHost), visitorHost}};
  forwarding::FieldsTarget fr(req);
  configstore::applyHeaders(rules, vars, fr);
}

// A target's answer never carries the headers of the forwarder's own 502.
void dropErrorHeaders(http::fields& res) {
  // Names are copied out first, since erasing inside the loop would invalidate the iterator and
  // free the name. A name found twice does no harm: the first erase removes all its fields, the
  // second finds none.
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

void count(const std::shared_ptr<modules::stats::StatsModule>& stats, const EndpointRef& ref, int status,
           const BodyCopies& x, std::int64_t responseBytes) {
  if (stats) stats->record(ref.projectId, ref.serviceId, ref.index, status, x.requestTee.total(), responseBytes);
}

}  // namespace

// One exchange, in the steps the data stream goes through.
class Forwarder::HttpExchange {
 public:
  HttpExchange(Forwarder& f, std::shared_ptr<Stream> stream, TunnelTarget target,
               std::optional<configstore::EndpointConfig> endpoint, Logger log, bool captureOn, std::int64_t limit)
      : f_(f),
        stream_(stream),
        visitor_(stream),
        target_(std::move(target)),
        endpoint_(std::move(endpoint)),
        log_(std::move(log)),
        captureOn_(captureOn),
        copies_{forwarding::BodyCopy(captureOn ? limit : 0), forwarding::BodyCopy(captureOn ? limit : 0)} {
    // Lifts Beast's default limit on request bodies, which would cut off larger uploads; the body
    // is streamed, so its size needs no bound here.
    request_.body_limit(boost::none);
  }

  Task<void> run();

 private:
  // How the target's round trip ended.
  struct RoundTrip {
    // Can be empty although the round trip was abandoned, for instance when the context ended
    // before the dial, so abandoned must be checked as well.
    error_code ec;
    bool abandoned = false;  // the data stream's context ended first
    // Set once the whole request was written. While it is false the connection must not go back to
    // the pool, and the visitor may still have unread body bytes.
    bool requestSent = false;
  };

  // The target URL, once the request may go on; none when it was answered
  // here or dropped.
  Task<std::optional<TargetUrl>> admit();
  void prepare(const TargetUrl& url);
  Task<RoundTrip> roundTrip(const TargetUrl& url);
  Task<void> sendAndReadHead(forwarding::TargetAddress addr, bool head, RoundTrip& rt);
  Task<void> answerFailure(const TargetUrl& url, const RoundTrip& rt);
  Task<void> switchProtocols(const std::string& codings);
  Task<void> relayAnswer(const std::string& codings, const RoundTrip& rt);
  Task<void> streamAnswer(error_code& ec);
  void capture(const AnswerSeen& answer);

  Forwarder& f_;
  std::shared_ptr<Stream> stream_;
  VisitorStream visitor_;
  TunnelTarget target_;
  std::optional<configstore::EndpointConfig> endpoint_;
  Logger log_;
  const bool captureOn_;
  beast::flat_buffer visitorBuf_;
  RequestParser request_;
  BodyCopies copies_;
  // Shared by the request and the answer, which works because the request's relay has returned
  // before the answer's begins.
  forwarding::BodyBlock block_;
  forwarding::TargetAddress address_;
  // The watch holds a raw pointer to this connection, so watch_ is declared after it and is
  // destroyed first.
  std::unique_ptr<forwarding::TargetConnection> conn_;
  // Watches the data stream from the round trip to the answer's end.
  std::optional<StreamWatch> watch_;
  beast::flat_buffer targetBuf_;
  std::optional<forwarding::AnswerParser> response_;
  std::string visitorHost_;
  Time startTime_ = now();
  SteadyClock::time_point startSteady_ = SteadyClock::now();
  // Made when capture was on as the exchange began, else empty.
  std::string captureId_;
  std::string targetBase_;
};

// Runs the steps in order: read the head, admit, rewrite the request, make the round trip, then
// report failure, switch protocols or relay. The order matters: prepare() dereferences the
// endpoint that admit() checked, and the last two need the response_ that the round trip filled. A
// head that cannot be read ends the exchange without an answer.
Task<void> Forwarder::HttpExchange::run() {
  auto [rec, rn] = co_await http::async_read_header(visitor_, visitorBuf_, request_, kTuple);
  if (rec) {
    log_.debug("failed to read HTTP request from tunnel stream", {{"error", rec.message()}});
    co_return;
  }
  std::optional<TargetUrl> url = co_await admit();
  if (!url) co_return;
  prepare(*url);
  RoundTrip rt = co_await roundTrip(*url);
  if (rt.abandoned || rt.ec) {
    co_await answerFailure(*url, rt);
    co_return;
  }
  auto& res = response_->get();
  if (auto length = response_->content_length()) copies_.responseTee.expect(*length);
  dropErrorHeaders(res);
  // Copied now, because relayAnswer() erases hop-by-hop fields before the capture is made.
  std::string codings(res[http::field::transfer_encoding]);
  if (res.result_int() == 101) {
    watch_.reset();
    co_await switchProtocols(codings);
    co_return;
  }
  co_await relayAnswer(codings, rt);
}

Task<std::optional<TargetUrl>> Forwarder::HttpExchange::admit() {
  std::string urlError;
  // Parsed first because the page for a missing endpoint names the target's host; a parse failure
  // is acted on after the credentials have passed.
  auto url = parseTargetUrl(target_.targetUrl, urlError);
  if (!endpoint_) {
    // A registered tunnel whose endpoint is gone is never served without
    // the credentials it may have had.
    log_.warn("no endpoint for tunnel URL", {{"tunnel_url", target_.tunnelUrl}});
    std::string page = proxyErrorAnswer(kCodeOther, url ? url->hostWithPort : target_.localAddr);
    co_await writeAnswer(stream_, std::move(page));
    co_return std::nullopt;
  }
  std::string authorization(request_.get()[http::field::authorization]);
  if (!forwarding::basicAuthPasses(endpoint_->basicAuth, authorization)) {
    std::string answer(kUnauthorizedAnswer);
    co_await writeAnswer(stream_, std::move(answer));
    co_return std::nullopt;
  }
  if (!url) log_.debug("failed to parse target URL", {{"url", target_.targetUrl}, {"error", urlError}});
  co_return url;
}

void Forwarder::HttpExchange::prepare(const TargetUrl& url) {
  auto& req = request_.get();
  // Restarted here, so the wait for the request head is left out. The wall clock dates the request
  // record; the steady clock, which clock changes do not move, goes into the response record.
  startTime_ = now();
  startSteady_ = SteadyClock::now();
  // Saved before the rewrite, which may replace Host; the rules and the capture both need the
  // visitor's own value.
  visitorHost_ = std::string(req[http::field::host]);
  forwardedRequest(req, url, visitorHost_, *endpoint_);
  if (captureOn_) {
    captureId_ = inspector::InspectorModule::makeRequestId();
    targetBase_ = url.scheme + "://" + url.hostWithPort;
    if (auto length = request_.content_length()) copies_.requestTee.expect(*length);
  }
}

Task<Forwarder::HttpExchange::RoundTrip> Forwarder::HttpExchange::roundTrip(const TargetUrl& url) {
  RoundTrip rt;
  address_ = forwarding::TargetAddress{url.tls, url.host, url.port};
  forwarding::TargetAddress addr = address_;
  bool head = request_.get().method() == http::verb::head;
  auto ex = co_await asio::this_coro::executor;
  // Made before the dial, so that a context ending meanwhile is noticed. If it has ended already,
  // the constructor marks the watch abandoned and the send is skipped.
  watch_.emplace(stream_, ex);
  bool failed = false;
  try {
    if (!watch_->abandoned()) co_await sendAndReadHead(std::move(addr), head, rt);
  } catch (const std::exception&) {
    // An exception is handled like an abandoned stream: no error page is written and the exchange
    // ends with kStatusClientGone.
    failed = true;
  }
  rt.abandoned = failed || watch_->abandoned();
  co_return rt;
}

// Sends the request with its streamed body and reads the answer's head.
Task<void> Forwarder::HttpExchange::sendAndReadHead(forwarding::TargetAddress addr, bool head, RoundTrip& rt) {
  forwarding::Dialed dialled = co_await f_.pool_.acquire(std::move(addr));
  if (dialled.failure) {
    rt.ec = dialled.failure->ec;
    co_return;
  }
  conn_ = std::move(dialled.conn);
  watch_->watchTarget(conn_.get());
  // The end may have come during the dial, when the watch had no target to close. It acts once, so
  // this check after registering is what stops the send.
  if (watch_->abandoned()) co_return;
  forwarding::Relayed sent = co_await forwarding::relayMessage(visitor_, visitorBuf_, request_, *conn_,
                                                               request_.get(), copies_.requestTee, block_);
  if (!sent.ok() && sent.failedAt != forwarding::RelayStep::Reading) {
    // A target may answer (401, 413) before it reads the body, then close:
    // that answer is the visitor's, not a proxy error.
    auto early = co_await forwarding::readAnswerHead(*conn_, targetBuf_, response_, head);
    // Without an early answer the send's error is reported, being the first cause. With one the
    // error is cleared, but requestSent stays false, so relayAnswer() closes the connection.
    rt.ec = early ? sent.ec : error_code{};
    co_return;
  }
  rt.ec = sent.ec;
  if (rt.ec) co_return;
  rt.requestSent = true;
  rt.ec = co_await forwarding::readAnswerHead(*conn_, targetBuf_, response_, head);
}

Task<void> Forwarder::HttpExchange::answerFailure(const TargetUrl& url, const RoundTrip& rt) {
  Context streamCtx = stream_->context();
  std::string why = rt.abandoned ? (streamCtx.err() ? streamCtx.err()->message() : "canceled") : rt.ec.message();
  log_.debug("proxy error", {{"target", target_.targetUrl}, {"error", why}});
  watch_.reset();
  if (conn_) conn_->close();
  int status = forwarding::kStatusClientGone;
  // The context is asked as well as the watch, whose closes are posted and may not have run yet: a
  // stream that has just ended gets no page.
  if (!rt.abandoned && !streamCtx.done()) {
    status = 502;
    std::string page = proxyErrorAnswer(classifyRoundTripError(rt.ec), url.hostWithPort);
    co_await writeAnswer(stream_, std::move(page));
  }
  // Reads the rest of the body so that the capture can include it. This comes after the page was
  // written, so the visitor's answer does not wait for it; without capture the rest stays unread
  // and uncounted.
  if (captureOn_ && !rt.abandoned && !rt.requestSent)
    co_await forwarding::drainBody(visitor_, visitorBuf_, request_, copies_.requestTee);
  capture(AnswerSeen{status, nullptr, {}, false});
  count(f_.stats_, target_.ref, status, copies_, 0);
}

// Hands the exchange to the inspector when capture is still on, queued off
// the stream's path so the visitor never waits for it.
void Forwarder::HttpExchange::capture(const AnswerSeen& answer) {
  const auto& insp = f_.insp_;
  // Capture may have been switched off or on since the exchange began. An empty captureId_ means
  // it was off then, so no body bytes were kept and nothing is recorded.
  if (!insp || !insp->enabled() || !endpoint_->inspect || captureId_.empty()) return;
  const auto& req = request_.get();
  std::string ip = clientIp(req);
  forwarding::RequestOrigin origin{captureId_,  target_.ref.projectId, target_.ref.serviceId, target_.ref.index,
                                   targetBase_, visitorHost_,          ip,                    startTime_};
  inspector::CapturedExchange cap;
  cap.request = forwarding::requestRecord(req, origin, copies_.requestTee);
  // Taken after the record is built, since that still reads the same copy; the response below
  // follows the same order.
  cap.requestBody = copies_.requestTee.takeKept();
  models::Headers headers;
  if (answer.headers) {
    headers = forwarding::recordedHeaders(*answer.headers, true);
    if (!answer.codings.empty()) headers["transfer-encoding"] = answer.codings;
  }
  const forwarding::BodyCopy* body = answer.withBody ? &copies_.responseTee : nullptr;
  cap.response = forwarding::responseRecord(captureId_, answer.status, std::move(headers), body, startSteady_);
  if (body) cap.responseBody = copies_.responseTee.takeKept();
  insp->capture(std::move(cap));
}

Task<void> Forwarder::HttpExchange::switchProtocols(const std::string& codings) {
  auto& res = response_->get();
  http::response_serializer<http::buffer_body> sr{res};
  auto [wec, wn] = co_await http::async_write_header(visitor_, sr, kTuple);
  // Counted before the splice, which lasts as long as the connection stays open; its bytes are
  // added by recordBytes() at the end.
  count(f_.stats_, target_.ref, 101, copies_, 0);
  capture(AnswerSeen{101, &res, codings, false});
  if (wec) {
    conn_->close();
    co_return;
  }
  forwarding::SpliceOptions opts;
  // Bytes read past the two heads have already left the sockets, so they must go first or be lost.
  // A target may send its 101 and a first WebSocket frame together, which leaves the frame in
  // targetBuf_.
  opts.toTargetFirst = bufferedText(visitorBuf_);
  opts.toVisitorFirst = bufferedText(targetBuf_);
  auto counts = co_await forwarding::splice(visitor_, *conn_, std::move(opts));
  if (f_.stats_)
    f_.stats_->recordBytes(target_.ref.projectId, target_.ref.serviceId, target_.ref.index, counts.toTarget,
                           counts.toVisitor);
}

// Streams the answer's body to the visitor.
Task<void> Forwarder::HttpExchange::streamAnswer(error_code& ec) {
  forwarding::Relayed relayed = co_await forwarding::relayMessage(*conn_, targetBuf_, *response_, visitor_,
                                                                  response_->get(), copies_.responseTee, block_);
  ec = relayed.ec;
}

Task<void> Forwarder::HttpExchange::relayAnswer(const std::string& codings, const RoundTrip& rt) {
  auto& res = response_->get();
  int status = static_cast<int>(res.result_int());
  // Read before the hop-by-hop fields go: "Connection: close" (or HTTP/1.0
  // without keep-alive) means the target ends this connection.
  bool keepAlive = response_->keep_alive();
  bool chunked = res.chunked();
  forwarding::eraseFields(res, forwarding::kAnswerHopByHop);
  // Erasing the hop-by-hop fields can take Transfer-Encoding with it; setting it again keeps the
  // answer framed in chunks for the visitor.
  if (chunked) res.chunked(true);
  error_code ec;
  bool failed = false;
  try {
    co_await streamAnswer(ec);
  } catch (const std::exception&) {
    failed = true;
  }
  bool abandoned = failed || watch_->abandoned();
  // Detached before the release: a late context end must not close a connection that may already
  // serve another exchange from the pool.
  watch_.reset();
  // Reuse needs the answer read to its end and the request written to its end. An early 413 with
  // keep-alive leaves requestSent false and its connection is closed; otherwise the next request
  // would follow half a body.
  if (!abandoned && !ec && response_->is_done() && keepAlive && rt.requestSent)
    f_.pool_.release(address_, std::move(conn_));
  else
    conn_->close();
  capture(AnswerSeen{status, &res, codings, true});
  count(f_.stats_, target_.ref, status, copies_, copies_.responseTee.total());
}

Task<void> Forwarder::forwardHttp(std::shared_ptr<Stream> stream, TunnelTarget target,
                                  std::optional<configstore::EndpointConfig> endpoint, Logger log) {
  std::int64_t limit = insp_ ? insp_->maxBodySize() : kDefaultBodyLimit;
  // A limit of 0 or less falls back to 10485760 bytes, the same value used without an inspector.
  if (limit <= 0) limit = kDefaultBodyLimit;
  // Nothing of the bodies is copied while nobody captures them.
  bool captureOn = insp_ && insp_->enabled() && endpoint && endpoint->inspect;
  HttpExchange x(*this, std::move(stream), std::move(target), std::move(endpoint), std::move(log), captureOn, limit);
  co_await x.run();
}

}  // namespace wendrift::tunnel::forwarder
