/*
 * Drives a running proxy daemon over loopback sockets and checks three things: what the client
 * gets back, what reached the target, and what the counters and the request inspector recorded. A
 * test registers service "p1" with its endpoints, sends requests, then compares. For plain paths
 * the target echoes the request as its answer's body, so header rewriting can be read off the
 * response. Counters and captures may lag behind the answer, which is why tests poll for them
 * before reading details.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/base64.hpp"
#include "modules/proxy/proxy_harness_test.hpp"

namespace wendrift::modules::proxy {
namespace {

using namespace testsupport;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Counting happens after the answer went out, so tests wait for it.
bool counted(ProxyDaemon& d, int idx, const std::function<bool(const stats::Counters&)>& want) {
  // Asks for the counters anew on each poll. idx is the endpoint's position in the list given to
  // addService, so in the routing test 0 is app.local and 1 is *.wild.local. The service id is
  // fixed, so callers must register under "p1".
  return wendrift::testing::eventually([&] { return want(d.stats->counters("p1", "web", idx)); });
}

// Sends each request once the previous answer came, on one kept-alive
// connection, and reads each answer's status; 0 for answers that did not
// come within 20 s.
asio::awaitable<void> sendInTurn(tcp::socket& s, const std::vector<std::string>& requests, std::vector<int>& statuses) {
  // Shared by all turns: a read may take in bytes past the end of one answer, and they belong to
  // the next.
  beast::flat_buffer buf;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // as_tuple hands errors back as values, so a broken connection ends the coroutine quietly and
    // leaves the remaining statuses at 0.
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(requests[i]), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(s, buf, res, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    statuses[i] = res.result_int();
  }
}

std::vector<int> statusesOnOneConnection(int port, const std::vector<std::string>& requests) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  // Sized up front because the coroutine writes by index; an entry it never reaches keeps its 0.
  std::vector<int> statuses(requests.size(), 0);
  // The coroutine holds references to the socket and both vectors, so these must outlive the run
  // below. run_for returns early once no work is left.
  asio::co_spawn(io, sendInTurn(s, requests, statuses), asio::detached);
  io.run_for(std::chrono::seconds(20));
  return statuses;
}

// gtest builds a new fixture for each test, so counters and captures do not carry over from one to
// the next. The daemon is built before the target and destroyed after it.
class ProxyServing : public ::testing::Test {
 protected:
  ProxyDaemon d;
  Target target;
  std::string targetURL() const { return "http://127.0.0.1:" + std::to_string(target.port); }
};

TEST_F(ProxyServing, RoutesExactBeforeWildcardAndAnswers404Otherwise) {
  d.addService("p1", targetURL(), {endpoint("app.local"), endpoint("*.wild.local")});
  auto exact = get(d.httpPort, "app.local", "/x?y=1");
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.header("X-Target"), "yes");
  EXPECT_THAT(exact.body, StartsWith("GET /x?y=1 HTTP/1.1"));
  // The port in Host takes no part in matching.
  EXPECT_EQ(get(d.httpPort, "api.wild.local:8080", "/").status, 200);

  // Three misses: an unregistered name, one that has "wild.local" at its start rather than its
  // end, and an empty Host.
  for (const char* host : {"nothing.local", "wild.local.evil", ""}) {
    auto r = get(d.httpPort, host, "/");
    EXPECT_EQ(r.status, 404) << host;
    EXPECT_EQ(r.body, "404 page not found\n") << host;
  }
  // An http route is never served on the HTTPS listener (checked in the TLS
  // test); the counters saw each proxied exchange once.
  EXPECT_TRUE(counted(d, 0, [](const stats::Counters& c) { return c.requests == 1 && c.status2xx == 1; }));
  // The wildcard endpoint keeps its own count, apart from the exact one's.
  EXPECT_TRUE(counted(d, 1, [](const stats::Counters& c) { return c.requests == 1; }));
}

TEST_F(ProxyServing, ForwardsHeadersAndDropsHopByHop) {
  d.addService("p1", targetURL(), {endpoint("app.local")});
  auto r = get(d.httpPort, "App.Local", "/",
               "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-Proto: evil\r\nKeep-Alive: 5\r\nX-Secret: s\r\n"
               "Connection: X-Secret\r\nProxy-Authorization: p\r\n");
  ASSERT_EQ(r.status, 200);
  // Matching ignores case, since the endpoint is registered as app.local, yet the client's
  // spelling is passed on unchanged.
  EXPECT_THAT(r.body, HasSubstr("Host: App.Local\r\n"));
  EXPECT_THAT(r.body, HasSubstr("X-Forwarded-Host: App.Local\r\n"));
  EXPECT_THAT(r.body, HasSubstr("X-Forwarded-Proto: http\r\n"));
  EXPECT_THAT(r.body, HasSubstr("X-Forwarded-Port: " + std::to_string(d.httpPort) + "\r\n"));
  // The client's address is appended to the list it sent, while X-Forwarded-Proto is replaced
  // outright.
  EXPECT_THAT(r.body, HasSubstr("X-Forwarded-For: 10.0.0.1, 127.0.0.1\r\n"));
  // X-Secret must go because the client's Connection header names it, which makes it hop-by-hop.
  // "evil" is the value of the X-Forwarded-Proto that was overwritten.
  for (const char* gone : {"Keep-Alive", "X-Secret", "Proxy-Authorization", "Connection", "evil"})
    EXPECT_THAT(r.body, Not(HasSubstr(gone))) << gone;
}

TEST_F(ProxyServing, AppliesHeaderRulesAfterForwardingHeaders) {
  auto e = endpoint("rules.local");
  // A rule holds name, value, mode and an on/off flag. An unset flag counts as on, as the first
  // three rules show; false turns the last one off.
  e.headers = {{"host", "{{target_host}}", "set", std::nullopt},
               {"X-Forwarded-For", "", "remove", std::nullopt},
               {"x-added", "from {{original_host}}", "append", std::nullopt},
               {"X-Off", "no", "set", false}};
  d.addService("p1", targetURL(), {e});
  auto r = get(d.httpPort, "rules.local:81", "/", "X-Added: first\r\n");
  ASSERT_EQ(r.status, 200);
  // {{target_host}} expands without the target's port, while {{original_host}} below keeps the
  // port the client sent.
  EXPECT_THAT(r.body, HasSubstr("Host: 127.0.0.1\r\n"));
  EXPECT_THAT(r.body, HasSubstr("X-Forwarded-Host: rules.local:81\r\n"));
  // "append" adds a second field line and leaves the client's own in place, in that order.
  EXPECT_THAT(r.body, HasSubstr("X-Added: first\r\nX-Added: from rules.local:81\r\n"));
  // The client sent no such header, so its absence shows that the rule ran after the proxy had
  // added its own.
  EXPECT_THAT(r.body, Not(HasSubstr("X-Forwarded-For")));
  EXPECT_THAT(r.body, Not(HasSubstr("X-Off")));
}

TEST_F(ProxyServing, RedirectsToHttpsWithTheSettingsPort) {
  // x.both.local also matches the https wildcard; its exact http endpoint has to win and be served
  // without a redirect.
  d.addService("p1", targetURL(), {endpoint("secure.local", "https"), endpoint("*.both.local", "https"),
                                   endpoint("x.both.local", "http")});
  auto r = get(d.httpPort, "secure.local:8080", "/a?b=1");
  EXPECT_EQ(r.status, 301);
  // The port from the client's Host, 8080, gives way to the HTTPS listener's; path and query stay.
  EXPECT_EQ(r.header("Location"), "https://secure.local:" + std::to_string(d.httpsPort) + "/a?b=1");
  EXPECT_THAT(r.body, HasSubstr("Moved Permanently"));
  EXPECT_EQ(get(d.httpPort, "x.both.local", "/").status, 200);
  EXPECT_EQ(get(d.httpPort, "y.both.local", "/").status, 301);

  // Changes the setting while the daemon runs, and the next redirect follows it. 443 is the
  // default for https, so the Location carries no port.
  d.daemon->store()->updateProxyConfig("https", [](configstore::ProxyConfig& c) { c.port = 443; });
  EXPECT_EQ(get(d.httpPort, "secure.local", "/z").header("Location"), "https://secure.local/z");
}

TEST_F(ProxyServing, BasicAuthRefusesWithTheExactAnswer) {
  auto e = endpoint("auth.local");
  // Each entry is user, password and an on/off flag, unset meaning on. The colon inside "pa:ss"
  // requires the decoded pair to be split at its first colon.
  e.basicAuth = {{"old", "x", false}, {"user", "pa:ss", std::nullopt}};
  auto open = endpoint("open.local");
  // With its single entry switched off, the endpoint asks for no credentials, as the 200 below
  // shows.
  open.basicAuth = {{"old", "x", false}};
  d.addService("p1", targetURL(), {e, open});
  auto b64 = [](const std::string& s) { return base64Encode(s); };
  // Refused in turn: no header, a lower-case scheme name, text that is not base64, a pair without
  // a colon, a switched-off user, and a password wrong only in the case of its last letter.
  for (const std::string& header :
       std::vector<std::string>{"", "Authorization: basic " + b64("user:pa:ss") + "\r\n", std::string("Authorization: Basic !!!\r\n"),
        "Authorization: Basic " + b64("userpass") + "\r\n", "Authorization: Basic " + b64("old:x") + "\r\n",
        "Authorization: Basic " + b64("user:pa:sS") + "\r\n"}) {
    auto r = get(d.httpPort, "auth.local", "/", header);
    EXPECT_EQ(r.status, 401) << header;
    EXPECT_EQ(r.body, "Unauthorized\n");
    EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Wendrift\"");
  }
  std::string good = "Authorization: Basic " + b64("user:pa:ss") + "\r\n";
  auto ok = get(d.httpPort, "auth.local", "/", good);
  EXPECT_EQ(ok.status, 200);
  // The accepted Authorization header still travels on to the target.
  EXPECT_THAT(ok.body, HasSubstr(good));
  EXPECT_EQ(get(d.httpPort, "open.local", "/").status, 200);
  // Refused requests are not counted.
  EXPECT_TRUE(counted(d, 0, [](const stats::Counters& c) { return c.requests == 1 && c.status2xx == 1; }));
}

TEST_F(ProxyServing, TargetDownGives502CountedAndCaptured) {
  inspector::testsupport::RpcClient rpc(d.cfg.socketPath);
  // Capture is switched on before the request, so that this exchange is recorded.
  rpc.result("request-inspector.enable");
  // Nothing listens on this port, so the connect is refused at once.
  int closed = freePort();
  d.addService("p1", "http://127.0.0.1:" + std::to_string(closed), {endpoint("down.local")});
  auto r = get(d.httpPort, "down.local", "/gone", "", "POST", "payload");
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(r.body, StartsWith("502 Bad Gateway: dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: "));
  EXPECT_THAT(r.body, HasSubstr("refused"));
  EXPECT_TRUE(counted(d, 0, [](const stats::Counters& c) { return c.requests == 1 && c.status5xx == 1; }));
  ASSERT_TRUE(wendrift::testing::eventually([&] { return d.inspector->store()->responses().size() == 1; }));
  auto req = d.inspector->store()->requests().at(0);
  auto res = d.inspector->store()->responses().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://127.0.0.1:" + std::to_string(closed) + "/gone");
  EXPECT_EQ(req.originalHost, "down.local");
  // "payload" is 7 bytes. The body is recorded although no target ever took it.
  EXPECT_EQ(req.bodySize, 7);
  EXPECT_TRUE(req.isBodySaved);
  EXPECT_EQ(res.requestId, req.id);
  EXPECT_EQ(res.statusCode, 502);
  // The error text the proxy wrote itself is captured like a target's body.
  EXPECT_EQ(res.bodyBytes, static_cast<std::int64_t>(r.body.size()));
}

TEST_F(ProxyServing, CaptureRecordsTheExchangeOnlyWhenInspectOn) {
  inspector::testsupport::RpcClient rpc(d.cfg.socketPath);
  rpc.result("request-inspector.enable");
  auto quiet = endpoint("quiet.local");
  quiet.inspect = false;
  d.addService("p1", targetURL(), {endpoint("app.local"), quiet});
  // Sent first on purpose: were it captured, it would be entry 0 and the checks on app.local below
  // would fail.
  EXPECT_EQ(get(d.httpPort, "quiet.local", "/").status, 200);
  auto r = get(d.httpPort, "app.local", "/stream", "", "POST", "hello");
  EXPECT_EQ(r.body, "onetwo");
  ASSERT_TRUE(wendrift::testing::eventually([&] { return d.inspector->store()->responses().size() == 1; }));
  auto req = d.inspector->store()->requests().at(0);
  auto res = d.inspector->store()->responses().at(0);
  EXPECT_EQ(req.host, "app.local");
  EXPECT_EQ(req.path, "/stream");
  EXPECT_EQ(req.ip, "127.0.0.1");
  EXPECT_EQ(req.headers.at("x-forwarded-proto"), "http");
  EXPECT_EQ(res.statusCode, 200);
  // "onetwo" without the chunk framing, though the answer travelled chunked.
  EXPECT_EQ(res.bodyBytes, 6);
  EXPECT_TRUE(res.isBodySaved);
  EXPECT_EQ(res.headers.at("transfer-encoding"), "chunked");
  EXPECT_TRUE(counted(d, 0, [](const stats::Counters& c) { return c.requests == 1 && c.bytesIn == 5; }));
  // Turning inspect off stops the capture, not the counting.
  EXPECT_TRUE(counted(d, 1, [](const stats::Counters& c) { return c.requests == 1; }));
}

TEST_F(ProxyServing, StreamsEachPieceAsTheTargetSendsIt) {
  d.addService("p1", targetURL(), {endpoint("app.local")});
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(d.httpPort)));
  asio::write(s, asio::buffer(std::string("GET /gate HTTP/1.1\r\nHost: app.local\r\n\r\n")));
  beast::flat_buffer buf;
  // A buffer_body parser hands the body over piece by piece; a string body would have to wait for
  // the whole answer.
  http::response_parser<http::buffer_body> p;
  http::read_header(s, buf, p);
  EXPECT_TRUE(p.chunked());
  char piece[64];
  std::string got;
  auto readWhile = [&](const std::function<bool()>& more) {
    while (more()) {
      // Offers the whole array on each pass. After the read, size holds the unused rest, so
      // sizeof(piece) - size bytes arrived: with 59 left of 64, 5 came in.
      p.get().body().data = piece;
      p.get().body().size = sizeof(piece);
      boost::system::error_code ec;
      http::read_some(s, buf, p, ec);
      // need_buffer only says that the array is full or done with, and reading goes on.
      ASSERT_TRUE(!ec || ec == http::error::need_buffer) << ec.message();
      got.append(piece, sizeof(piece) - p.get().body().size);
    }
  };
  // The first piece arrives while the target still holds back the second.
  readWhile([&] { return got.size() < 5; });
  EXPECT_EQ(got, "first");
  // Lets the target send the rest. Had the proxy collected the whole answer first, the reads above
  // would still be waiting, because the gate opens only here.
  target.gate.set_value();
  readWhile([&] { return !p.is_done(); });
  EXPECT_EQ(got, "firstsecond");
}

TEST_F(ProxyServing, WebSocketUpgradeIsSplicedBothWaysAndCapturedOnce) {
  inspector::testsupport::RpcClient rpc(d.cfg.socketPath);
  rpc.result("request-inspector.enable");
  d.addService("p1", targetURL(), {endpoint("ws.local")});
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(d.httpPort)));
  // The first frame travels with the upgrade request.
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: ws.local\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\nearly";
  asio::write(s, asio::buffer(req));
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> p;
  // Stops at the end of the head; bytes of the upgraded stream that came along stay in buf.
  http::read_header(s, buf, p);
  EXPECT_EQ(p.get().result_int(), 101);
  EXPECT_EQ(p.get()[http::field::upgrade], "websocket");
  // Starts with what the header read left in buf, since the echo of "early" may arrive together
  // with the 101. Reading the socket alone could then block for good. It returns at least n bytes.
  auto readN = [&](std::size_t n) {
    std::string got(static_cast<const char*>(buf.data().data()), buf.size());
    buf.consume(buf.size());
    while (got.size() < n) {
      char c[64];
      auto k = s.read_some(asio::buffer(c));
      got.append(c, k);
    }
    return got;
  };
  EXPECT_EQ(readN(5), "early");
  asio::write(s, asio::buffer(std::string("ping")));
  EXPECT_EQ(readN(4), "ping");
  EXPECT_THAT(target.lastRequest(), HasSubstr("Upgrade: websocket"));
  // Ends the splice from the client's side before the capture and the counters are checked.
  s.close();

  ASSERT_TRUE(wendrift::testing::eventually([&] { return d.inspector->store()->responses().size() == 1; }));
  EXPECT_EQ(d.inspector->store()->responses().at(0).statusCode, 101);
  // The frames passed after the upgrade add no entries of their own.
  EXPECT_EQ(d.inspector->store()->requests().size(), 1u);
  ASSERT_TRUE(wendrift::testing::eventually([&] { return d.stats->counters("p1", "web", 0).status1xx == 1; }));
}

// The pooled target connection ends after its answer, or as the second
// request reaches it. Only a request whose body was not yet taken from the
// client can go again.
TEST_F(ProxyServing, AReusedConnectionThatEndsIsRetriedOnlyWithoutABody) {
  d.addService("p1", targetURL(), {endpoint("app.local")});
  // Hides the harness function of the same name: this one only builds the text of a request.
  auto get = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: app.local\r\n\r\n"; };
  const std::string post = "POST /drop HTTP/1.1\r\nHost: app.local\r\nContent-Length: 5\r\n\r\nhello";
  struct Case {
    const char* name;
    std::string first, second;
    int status;
  };
  // Each case opens a new client connection and sends its two requests in turn, so the first
  // answer leaves a target connection in the pool for the second request to meet.
  for (const Case& c : {Case{"closed after answering", get("/bye"), get("/bye"), 200},
                        Case{"closed on the request", get("/drop"), get("/drop"), 200},
                        Case{"closed on the request and its body", get("/drop"), post, 502}}) {
    EXPECT_THAT(statusesOnOneConnection(d.httpPort, {c.first, c.second}), ::testing::ElementsAre(200, c.status))
        << c.name;
  }
  // The body did reach the target, so the 502 stands for a request that was passed on once and
  // could not be repeated.
  EXPECT_THAT(target.lastRequest(), HasSubstr("\r\n\r\nhello"));
}

TEST_F(ProxyServing, ClientLeavingBeforeTheAnswerCounts499) {
  d.addService("p1", targetURL(), {endpoint("app.local")});
  {
    // Leaving this scope closes the socket while the answer is still pending.
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(d.httpPort)));
    asio::write(s, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: app.local\r\n\r\n")));
    // Waits until the target has the request; a client that left sooner might be gone before
    // anything was forwarded.
    ASSERT_TRUE(wendrift::testing::eventually([&] { return target.lastRequest().find("/slow") == 0 ||
                                                           target.lastRequest().find("GET /slow") == 0; }));
  }
  // 499 falls into the 4xx counter.
  ASSERT_TRUE(wendrift::testing::eventually([&] { return d.stats->counters("p1", "web", 0).status4xx == 1; }));
}

TEST(ProxyCapture, BodiesBeyondTheLimitPassWholeButAreNotSaved) {
  // Builds its own daemon instead of using the fixture, because the body limit has to be in the
  // configuration at start.
  ProxyDaemon d(true, ProxyDaemon::fastRetries(), 0, "inspector:\n  max_body_size: 8\n");
  Target target;
  inspector::testsupport::RpcClient rpc(d.cfg.socketPath);
  rpc.result("request-inspector.enable");
  d.addService("p1", "http://127.0.0.1:" + std::to_string(target.port), {endpoint("app.local")});
  for (const std::string& body : {std::string("12345678"), std::string("1234567"), std::string("0123456789abcdef")})
    ASSERT_EQ(get(d.httpPort, "app.local", "/", "", "POST", body).status, 200);
  EXPECT_THAT(target.lastRequest(), HasSubstr("\r\n\r\n0123456789abcdef"));
  ASSERT_TRUE(wendrift::testing::eventually([&] { return d.inspector->store()->requests().size() == 3; }));
  std::map<std::int64_t, bool> savedBySize;
  std::vector<std::int64_t> sizes;
  for (const auto& r : d.inspector->store()->requests()) {
    sizes.push_back(r.bodySize);
    // The 8-byte and the 16-byte body share the key 8, so the flags are or-ed: one saved body
    // among them would be enough to fail the check.
    savedBySize[r.bodySize] = savedBySize[r.bodySize] || r.isBodySaved;
  }
  // The recorded size stops at the limit, so 16 bytes show up as 8.
  EXPECT_THAT(sizes, ::testing::UnorderedElementsAre(8, 8, 7));
  EXPECT_FALSE(savedBySize[8]);  // exactly the limit, and beyond it
  EXPECT_TRUE(savedBySize[7]);
  // The traffic counter is not capped: it sees 31 bytes in all.
  EXPECT_TRUE(counted(d, 0, [](const stats::Counters& c) { return c.requests == 3 && c.bytesIn == 8 + 16 + 7; }));
}

}  // namespace
}  // namespace wendrift::modules::proxy
