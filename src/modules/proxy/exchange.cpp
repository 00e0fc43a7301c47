#include "modules/proxy/exchange.hpp"

#include <charconv>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/strings.hpp"
#include "base/time.hpp"
#include "forwarding/basic_auth.hpp"
#include "forwarding/body_copy.hpp"
#include "forwarding/capture_record.hpp"
#include "forwarding/header_rules.hpp"
#include "forwarding/body_block.hpp"
#include "forwarding/relay.hpp"
#include "forwarding/splice.hpp"
#include "modules/certificates/certificates.hpp"
#include "modules/inspector/client_ip.hpp"
#include "modules/inspector/inspector_module.hpp"
#include "modules/proxy/forward_headers.hpp"
#include "modules/proxy/upstream_pool.hpp"
#include "modules/stats/stats.hpp"

namespace wendrift::modules::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using forwarding::kBodyBlock;

using ResponseParser = forwarding::AnswerParser;
using OutRequest = http::request<http::buffer_body>;
using OutResponse = http::response<http::buffer_body>;
// What a target's answer is read into; its 64 KiB comes from the loop's stock.
using TargetBuffer = beast::basic_flat_buffer<forwarding::BodyBlockAllocator<char>>;

namespace {

// Everything one proxied exchange keeps until it is counted and captured.
struct Exchange {
  const ExchangeEnv* env;
  const Route* route;
  Time start = now();
  std::chrono::steady_clock::time_point startMono = std::chrono::steady_clock::now();
  forwarding::BodyCopy reqCopy;
  forwarding::BodyCopy resCopy;
  int status = 0;
  bool upgraded = false;
  std::string clientHost;
  std::string clientIp;
  unsigned clientVersion = 11;
  OutRequest out;
  // The X-Forwarded fields when they are not in out: an exchange whose
  // route has no rules has them here.
  ForwardedFields forwarded;
  // Kept only while capturing: the id of the records, and the response
  // record's texts as soon as the answer's head is known.
  std::string id;
  models::RecordText responseText;
  // Capture was on as the exchange began: only then are its bodies copied
  // and its record's parts kept.
  bool began = false;

  // Bodies are copied only up to lim, and not at all with lim 0.
  Exchange(const ExchangeEnv& e, const Route& r, bool capture, std::int64_t lim)
      : env(&e), route(&r), reqCopy(lim), resCopy(lim), began(capture) {}

  bool capturing() const {
    auto& insp = env->deps->inspector;
    return began && insp && insp->enabled() && route->inspect;
  }

  models::PackedRequest requestRecord() const {
    forwarding::RequestOrigin origin{id, route->projectId, route->serviceId, route->endpointIdx,
                                     route->targetBase, clientHost, clientIp, start};
    return forwarding::requestRecord(out, origin, reqCopy, forwarded.view());
  }

  // The response record's texts from the answer's head.
  void recordAnswer(const http::fields& head) { responseText = forwarding::responseText(id, head); }

  // Made in place and queued for the inspector, so storing it never delays
  // the client. The list's parts are made in order, so each record counts
  // its body before the body is taken.
  void pushCapture(int code, models::RecordText text, forwarding::BodyCopy* body) {
    env->deps->inspector->capture(
        inspector::CapturedExchange{requestRecord(), reqCopy.takeKept(),
                                    forwarding::responseRecord(std::move(text), code, body, startMono),
                                    body ? body->takeKept() : std::string()});
  }
};

// Counting first, then the capture of a normal exchange.
void finish(Exchange& x) {
  int status = x.status == 0 ? 200 : x.status;
  if (auto& st = x.env->deps->stats)
    st->record(x.route->projectId, x.route->serviceId, x.route->endpointIdx, status, x.reqCopy.total(),
               x.resCopy.total());
  if (x.upgraded || !x.capturing()) return;
  models::RecordText text = std::move(x.responseText);
  const bool answered = text.fieldCount() > 0;
  const bool chunked = !x.resCopy.kept().empty() && x.clientVersion / 10 == 1 && !text.header("content-length");
  if (!answered || chunked) {
    // No head was recorded, or the client got the body in chunks.
    models::RecordTextBuilder b;
    b.field(x.id);
    b.headersOf(text);
    if (chunked) b.setHeader("transfer-encoding", "chunked");
    text = b.build();
  }
  x.pushCapture(status, std::move(text), &x.resCopy);
}

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// The headers of a plain-text error answer.
http::fields textError() {
  http::fields f;
  f.set(http::field::content_type, kTextPlain);
  f.set("X-Content-Type-Options", "nosniff");
  return f;
}

template <class Stream>
Task<Outcome> writeAnswer(Stream& client, const http::request<http::buffer_body>& req, bool bodyRead, unsigned status,
                          std::string body, http::fields extra) {
  http::response<http::string_body> res{static_cast<http::status>(status), req.version() == 10 ? 10u : 11u};
  for (const auto& f : extra) res.insert(f.name(), f.name_string(), f.value());
  if (req.method() != http::verb::head) res.body() = std::move(body);
  res.prepare_payload();
  if (req.method() == http::verb::head) res.content_length(body.size());
  bool keep = req.keep_alive() && bodyRead;
  res.keep_alive(keep);
  auto [ec, n] = co_await http::async_write(client, res, kTuple);
  co_return ec || !keep ? Outcome::Close : Outcome::KeepAlive;
}

// Why an exchange ended without the target's answer: the client left (499,
// nothing more is written) or the target failed (the 502 page).
enum class FailureReason { ClientGone, Target };

struct Failure {
  std::string text;
  FailureReason reason = FailureReason::Target;
  bool beforeResponse = true;  // nothing of the target's answer reached the client
  bool retryable = false;      // a reused connection failed before any answer or body byte
};

// What one attempt over one target connection came to: no failure once the
// target's answer (or a part of it) went to the client.
struct RelayResult {
  std::optional<Failure> failure;
  Outcome outcome = Outcome::KeepAlive;
};

// The client's side of an exchange: its stream, the bytes read ahead and
// the parser of its request.
template <class Client>
struct ClientSide {
  Client& stream;
  beast::flat_buffer& buf;
  RequestParser& parser;
  ClientWatch<Client>& watch;
};

// One target connection and where it goes back to.
struct TargetSide {
  std::unique_ptr<forwarding::TargetConnection>& stream;
  bool reused = false;  // taken from the pool
  const forwarding::TargetAddress& address;
};

// How sending the request's head and body went, as a failure of the exchange.
std::optional<Failure> sendFailure(const forwarding::Relayed& sent, const Exchange& x, const RequestParser& parser,
                                   const TargetSide& t) {
  std::optional<Failure> failure;
  switch (sent.failedAt) {
    case forwarding::RelayStep::Done: break;
    case forwarding::RelayStep::WritingHead:
      failure = Failure{sent.ec.message(), FailureReason::Target, true, t.reused && parser.is_done()};
      break;
    case forwarding::RelayStep::Reading:
      failure = Failure{"client gone: " + sent.ec.message(), FailureReason::ClientGone};
      break;
    case forwarding::RelayStep::WritingBody:
      failure = Failure{sent.ec.message(), FailureReason::Target, true, t.reused && x.reqCopy.total() == 0};
      break;
  }
  return failure;
}

// Reads the head of the target's answer, past interim answers other than a
// switch, while watching for a client that leaves meanwhile.
template <class Client>
Task<std::optional<Failure>> readAnswerHead(Exchange& x, ClientSide<Client>& c, TargetSide& t, TargetBuffer& ubuf,
                                            std::optional<ResponseParser>& rp) {
  c.watch.watch(*t.stream);
  bool head = c.parser.get().method() == http::verb::head;
  error_code ec = co_await forwarding::readAnswerHead(*t.stream, ubuf, rp, head);
  bool gone = c.watch.unwatch();
  std::optional<Failure> failure;
  if (gone) {
    failure = Failure{"context canceled", FailureReason::ClientGone, true, false};
  } else if (ec) {
    bool closedIdle = ec == http::error::end_of_stream || ec == asio::error::connection_reset;
    std::string text = ec == http::error::end_of_stream ? std::string("EOF") : ec.message();
    // The body taken from the client cannot be sent a second time.
    bool bodyless = x.reqCopy.total() == 0;
    failure = Failure{std::move(text), FailureReason::Target, true, t.reused && closedIdle && bodyless};
  }
  co_return failure;
}

// The answer's header as the client gets it: without the target's
// hop-by-hop fields, in the client's HTTP version. Its length is set when
// the framing for the client is known.
void forClient(http::response_header<>& res, unsigned clientVersion) {
  res.version(clientVersion == 10 ? 10 : 11);
  removeHopByHop(res);
}

// The body's length for the client; the target's own field stays when it
// is the only one and reads the same, which spares erasing and adding it.
// A pass over the few fields: a search of their tree compares the name
// case-blind letter by letter, twice.
void setLength(OutResponse& res, std::uint64_t length) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  const std::string_view wanted(digits, end - digits);
  int lengths = 0;
  bool same = false;
  for (const auto& f : res)
    if (f.name() == http::field::content_length) {
      ++lengths;
      same = f.value() == wanted;
    }
  if (lengths == 1 && same) return;
  res.content_length(length);
}

// A copy for the client, where the target's header is still needed.
OutResponse clientAnswer(const http::response_header<>& upRes, unsigned clientVersion) {
  OutResponse res;
  res.result(upRes.result_int());
  res.reason(upRes.reason());
  for (const auto& f : upRes) res.insert(f.name(), f.name_string(), f.value());
  forClient(res, clientVersion);
  res.erase(http::field::content_length);
  return res;
}

// A 101 answer: checked against what the client asked for, passed on, and
// then both connections are spliced.
template <class Client>
Task<RelayResult> switchProtocols(Exchange& x, ClientSide<Client>& c, TargetSide& t, TargetBuffer& ubuf,
                                  const http::response_header<>& upRes) {
  std::string want = upgradeType(c.parser.get());
  std::string got(upRes[http::field::upgrade]);
  if (want.empty() || !beast::iequals(want, got)) {
    RelayResult refused{Failure{"backend tried to switch protocol " + goQuote(got) + " when " + goQuote(want) +
                                " was requested"},
                        Outcome::Close};
    co_return refused;
  }
  OutResponse res = clientAnswer(upRes, x.clientVersion);
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::upgrade, got);
  if (x.capturing()) {
    x.upgraded = true;
    x.pushCapture(101, forwarding::responseText(x.id, upRes), nullptr);
  }
  x.status = 101;
  // What the client sent after its request goes to the target first.
  co_await c.watch.stop(c.buf);
  http::response_serializer<http::buffer_body> rs{res};
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  auto [ec, n] = co_await http::async_write_header(c.stream, rs, kTuple);
  if (!ec) {
    x.env->onSwitch();
    forwarding::SpliceOptions opts;
    opts.toTargetFirst = beast::buffers_to_string(c.buf.data());
    opts.toVisitorFirst = beast::buffers_to_string(ubuf.data());
    c.buf.consume(c.buf.size());
    ubuf.consume(ubuf.size());
    co_await forwarding::splice(c.stream, *t.stream, std::move(opts));
  }
  RelayResult switched{std::nullopt, Outcome::Close};
  co_return switched;
}

// The framing and connection fields of the answer as the client gets it;
// whether the client's connection stays open after it.
template <class Client>
bool prepareAnswer(Exchange& x, ClientSide<Client>& c, ResponseParser& rp, OutResponse& res) {
  bool closeDelimited = false;
  if (auto cl = rp.content_length()) {
    setLength(res, *cl);
    x.resCopy.expect(*cl);
  } else {
    res.erase(http::field::content_length);
    if (!rp.is_done()) {
      if (x.clientVersion == 10)
        closeDelimited = true;
      else
        res.chunked(true);
    }
  }
  bool keepClient = c.parser.keep_alive() && c.parser.is_done() && !closeDelimited;
  // Connection went with the target's hop-by-hop fields: only a choice that
  // differs from the client's version's default is written.
  if (res.version() >= 11 && !keepClient)
    res.set(http::field::connection, "close");
  else if (res.version() < 11 && keepClient)
    res.set(http::field::connection, "keep-alive");
  x.status = static_cast<int>(rp.get().result_int());
  if (x.capturing()) x.recordAnswer(res);
  return keepClient;
}

// One attempt over one target connection.
template <class Client>
Task<RelayResult> relay(Exchange& x, ClientSide<Client>& c, TargetSide& t) {
  forwarding::BodyBlock scratch;
  // The request's head, then its body streamed as the client sends it.
  forwarding::Relayed sent =
      co_await forwarding::relayMessage(c.stream, c.buf, c.parser, *t.stream, x.out, x.reqCopy, scratch,
                                        x.forwarded.view());
  std::optional<Failure> unsent = sendFailure(sent, x, c.parser, t);
  if (unsent) {
    Outcome outcome = unsent->reason == FailureReason::ClientGone ? Outcome::Close : Outcome::KeepAlive;
    RelayResult failed{std::move(unsent), outcome};
    co_return failed;
  }
  TargetBuffer ubuf;
  ubuf.reserve(kBodyBlock);
  std::optional<ResponseParser> rp;
  std::optional<Failure> noHead = co_await readAnswerHead(x, c, t, ubuf, rp);
  if (noHead) {
    RelayResult failed{std::move(noHead), Outcome::KeepAlive};
    co_return failed;
  }
  auto& upRes = rp->get();
  if (upRes.result_int() == 101) {
    RelayResult switched = co_await switchProtocols(x, c, t, ubuf, upRes);
    co_return switched;
  }
  // The answer goes on in the parser's own message, not a copy of it, each
  // piece as soon as the target sent it.
  forClient(upRes, x.clientVersion);
  bool keepClient = prepareAnswer(x, c, *rp, upRes);
  forwarding::Relayed relayed = co_await forwarding::relayMessage(*t.stream, ubuf, *rp, c.stream, upRes, x.resCopy, scratch);
  // Once part of the answer went out, a failure leaves the client a cut body.
  RelayResult result{std::nullopt, keepClient && relayed.ok() ? Outcome::KeepAlive : Outcome::Close};
  if (!relayed.ok()) co_return result;
  // The parser's own reading of the target's framing: upRes is its message.
  if (rp->keep_alive() && rp->is_done() && ubuf.size() == 0)
    x.env->upstream->release(t.address, std::move(t.stream));
  co_return result;
}

// What the client gets when the target failed: the 502 page, or nothing
// when the client left first. Its own frame, so that an exchange that goes
// well carries none of this.
template <class Stream>
Task<Outcome> answerFailure(Exchange& x, Stream& client, beast::flat_buffer& buf, RequestParser& parser,
                            const Failure& failure, Outcome outcome) {
  const ServeDeps& deps = *x.env->deps;
  const Route& route = *x.route;
  auto& req = parser.get();
  if (x.capturing() && !parser.is_done()) co_await forwarding::drainBody(client, buf, parser, x.reqCopy);
  std::string outHost(x.out[http::field::host]);
  LogAttrs attrs{{"host", outHost}, {"target", std::string(route.targetURL.buffer())}, {"error", failure.text}};
  if (failure.reason == FailureReason::ClientGone) {
    deps.log.debug("client left before the target answered", attrs);
    x.status = forwarding::kStatusClientGone;
    co_return Outcome::Close;
  }
  deps.log.error("proxy error", attrs);
  x.status = 502;
  std::string body = "502 Bad Gateway: " + failure.text + "\n";
  x.resCopy.add(body);
  http::response<http::string_body> res{http::status::bad_gateway, x.clientVersion == 10 ? 10u : 11u};
  res.set(http::field::content_type, kTextPlain);
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = body;
  res.prepare_payload();
  bool keep = req.keep_alive() && parser.is_done() && outcome != Outcome::Close;
  res.keep_alive(keep);
  if (x.capturing()) x.recordAnswer(res);
  auto [ec, n] = co_await http::async_write(client, res, kTuple);
  co_return ec || !keep ? Outcome::Close : Outcome::KeepAlive;
}

template <class Stream>
Task<Outcome> askForLogin(Stream& client, RequestParser& parser) {
  http::fields extra = textError();
  extra.set(http::field::www_authenticate, "Basic realm=\"Wendrift\"");
  Outcome o = co_await writeAnswer(client, parser.get(), parser.is_done(), 401, "Unauthorized\n", extra);
  co_return o;
}

// Go's server answers an expectation itself once the body is wanted.
template <class Stream>
Task<bool> answerContinue(Stream& client) {
  http::response<http::empty_body> cont{http::status::continue_, 11};
  auto [ec, n] = co_await http::async_write(client, cont, kTuple);
  co_return !ec;
}

template <class Stream>
Task<Outcome> serveProxy(const ExchangeEnv& env, Stream& client, beast::flat_buffer& buf, RequestParser& parser,
                         ClientWatch<Stream>& watch, RouteCell::Held routes, const Route& route) {
  auto& req = parser.get();
  const ServeDeps& deps = *env.deps;
  if (!route.basicAuth.empty() && !forwarding::basicAuthPasses(route.basicAuth, req[http::field::authorization])) {
    Outcome o = co_await askForLogin(client, parser);
    co_return o;
  }
  // Nothing of the bodies is copied while nobody captures them.
  bool capturing = deps.inspector && deps.inspector->enabled() && route.inspect;
  // In the heap: a coroutine frame of 1 KiB or more is never recycled, and
  // malloc serves one that large from its bins, merging its fast chunks first.
  auto exchange = std::make_unique<Exchange>(env, route, capturing, capturing ? deps.inspector->maxBodySize() : 0);
  Exchange& x = *exchange;
  if (auto cl = parser.content_length()) x.reqCopy.expect(*cl);
  x.clientVersion = req.version();
  if (capturing) {
    x.id = inspector::InspectorModule::makeRequestId();
    x.clientHost = std::string(forwarding::firstValue(req, http::field::host));
    x.clientIp = inspector::extractClientIp(req, env.peer);
  }

  if (!parser.is_done() && req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
    bool sent = co_await answerContinue(client);
    if (!sent) co_return Outcome::Close;
  }

  buildOutgoing(x.out, req, route, route.scheme, env.port, env.peer, parser.chunked(),
                parser.content_length() ? std::optional<std::uint64_t>(*parser.content_length()) : std::nullopt,
                &x.forwarded);

  ClientSide<Stream> side{client, buf, parser, watch};
  Outcome outcome = Outcome::KeepAlive;
  std::optional<Failure> failure;
  // A reused connection that failed before any answer, and before any of
  // the body left, is retried once on a new one.
  // A request without a body can go again, so a connection used moments
  // ago is taken without checking it first.
  forwarding::Reuse firstReuse = parser.is_done() ? forwarding::Reuse::Resendable : forwarding::Reuse::Checked;
  for (int attempt = 0; attempt < 2; ++attempt) {
    forwarding::Dialed d = env.upstream->takeIdle(route.target, attempt == 0 ? firstReuse : forwarding::Reuse::None);
    if (!d.conn) d = co_await env.upstream->acquire(route.target, forwarding::Reuse::None);
    if (d.failure) {
      failure = Failure{d.failure->text(route.target)};
      break;
    }
    TargetSide target{d.conn, d.reused, route.target};
    RelayResult result = co_await relay(x, side, target);
    failure = std::move(result.failure);
    outcome = result.outcome;
    if (!failure || !failure->retryable) break;
  }

  if (failure) outcome = co_await answerFailure(x, client, buf, parser, *failure, outcome);
  finish(x);
  co_return outcome;
}

std::string withoutPort(std::string_view host) {
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && host.substr(colon).find(']') == std::string_view::npos)
    host = host.substr(0, colon);
  return std::string(host);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A name served only over HTTPS: the same URL there.
template <class Stream>
Task<Outcome> redirectToHttps(const ExchangeEnv& env, Stream& client, RequestParser& parser) {
  auto& req = parser.get();
  int port = env.deps->httpsPort();
  std::string url = "https://" + withoutPort(req[http::field::host]) + (port != 443 ? ":" + std::to_string(port) : "") +
                    std::string(req.target());
  http::fields extra;
  extra.set(http::field::location, url);
  std::string body;
  if (req.method() == http::verb::get || req.method() == http::verb::head)
    extra.set(http::field::content_type, "text/html; charset=utf-8");
  if (req.method() == http::verb::get) body = "<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n";
  Outcome o = co_await writeAnswer(client, req, parser.is_done(), 301, std::move(body), std::move(extra));
  co_return o;
}

}  // namespace

// Not a coroutine itself: the task it hands back is the one that answers,
// and it owns all it needs.
template <class Stream>
Task<Outcome> handleRequest(const ExchangeEnv& env, Stream& client, beast::flat_buffer& buf, RequestParser& parser,
                            ClientWatch<Stream>& watch) {
  auto& req = parser.get();
  std::string_view host = forwarding::firstValue(req, http::field::host);
  RouteCell::Held routes = env.deps->routes->hold();
  const RouteTable* table = routes.get();
  Scheme front = forwarding::schemeNamed(env.scheme).value_or(Scheme::Http);
  if (const Route* route = table ? table->find(host, front) : nullptr)
    return serveProxy(env, client, buf, parser, watch, std::move(routes), *route);
  if (front == Scheme::Http && table && table->find(host, Scheme::Https)) return redirectToHttps(env, client, parser);
  return writeAnswer(client, req, parser.is_done(), 404, "404 page not found\n", textError());
}

template Task<Outcome> handleRequest<PlainStream>(const ExchangeEnv&, PlainStream&, beast::flat_buffer&,
                                                  RequestParser&, ClientWatch<PlainStream>&);
template Task<Outcome> handleRequest<TlsStream>(const ExchangeEnv&, TlsStream&, beast::flat_buffer&, RequestParser&,
                                                ClientWatch<TlsStream>&);

namespace {

// Issues a pair, wrapping a failure as context + ": " + cause.
Task<certificates::ServerCert> issue(Task<certificates::ServerCert> op, std::string context) {
  std::optional<certificates::ServerCert> made;
  std::exception_ptr failed;
  try {
    certificates::ServerCert got = co_await std::move(op);
    made = std::move(got);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) throw Error::wrap(context, failed);
  co_return std::move(*made);
}

}  // namespace

Task<std::shared_ptr<const TlsCert>> chooseCertificate(const ServeDeps& deps, std::string serverName) {
  auto parsed = parseHost(serverName);
  if (!lookup(deps.routes->load(), parsed.name, Scheme::Https)) throw Error("No HTTPS route for " + parsed.name);
  if (!deps.certs) throw Error("Reading cert for " + parsed.group + ": no certificate authority");
  auto dots = [](const std::string& s) { return std::count(s.begin(), s.end(), '.'); };
  // The group's certificate covers the group and one label below it.
  bool byGroup = dots(parsed.name) - dots(parsed.group) <= 1;
  const std::string& key = byGroup ? parsed.group : parsed.name;
  if (auto c = deps.certCache->get(key)) co_return c;
  std::optional<certificates::ServerCert> pair;
  if (byGroup) {
    try {
      pair = deps.certs->loadServerCertFromDisk(key);
    } catch (const std::exception& e) {
      throw Error::wrap("Reading cert for " + key, e);
    }
    if (!pair) {
      certificates::ServerCert made =
          co_await issue(deps.certs->generateAndSaveServerCert(key), "Generating cert for " + key);
      pair = std::move(made);
    }
  } else {
    certificates::ServerCert made =
        co_await issue(deps.certs->generateServerCertInMemory(key), "Generating in-memory cert for " + key);
    pair = std::move(made);
  }
  auto tlsCert = parseTlsCert(pair->certPEM, pair->keyPEM);
  deps.certCache->put(key, tlsCert);
  co_return tlsCert;
}

}  // namespace wendrift::modules::proxy
