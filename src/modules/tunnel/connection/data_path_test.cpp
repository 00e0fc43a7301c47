// Visitors through the fake edge, the edge connection and the forwarder to
// real local targets.

#include <thread>

#include "modules/tunnel/connection/edge_fixture_test.hpp"
#include "modules/tunnel/wire/stream_io.hpp"

namespace wendrift::tunnel::connection::testing {
namespace {

using ::wendrift::testing::eventually;

// Every data-path case runs over QUIC and again over SSH with UDP blocked.
class DataPathTest : public EdgeFixture, public ::testing::WithParamInterface<bool> {
 protected:
  // The fixture is set up first; the transport choice is stored before the test body calls
  // connect().
  void SetUp() override {
    EdgeFixture::SetUp();
    overSsh_ = GetParam();
  }
};

// The lambda names the two runs, so a failure shows as ".../Quic" or ".../Ssh" instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Transports, DataPathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Ssh" : "Quic"; });

// Collects what arrives until the stream ends. An empty result means that it ended without any
// data.
Task<std::string> readAll(std::shared_ptr<Stream> s) {
  AsyncStream as(s);
  std::string out;
  // as_tuple returns the error as a value. The end of the stream is the expected way out here and
  // must not throw, and bytes read before an error are still returned.
  auto r = co_await asio::async_read(as, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
  (void)r;
  co_return out;
}

// Reads from a data stream until needle has arrived or the stream ends.
Task<std::string> readUntil(std::shared_ptr<Stream> s, std::string needle) {
  // The result may hold bytes beyond the needle, since the read takes whatever has arrived.
  AsyncStream as(s);
  std::string out;
  auto r = co_await asio::async_read_until(as, asio::dynamic_buffer(out), needle, asio::as_tuple(asio::use_awaitable));
  (void)r;
  co_return out;
}

// Reads from a visitor's socket until needle has arrived.
void readUntil(tcp::socket& s, std::string_view needle, std::string& got) {
  // got carries over between calls, so a needle that came in with an earlier read is found without
  // reading again. If the peer closes first, read_some throws and the test fails instead of
  // looping.
  while (got.find(needle) == std::string::npos) {
    char buf[1024];
    auto n = s.read_some(asio::buffer(buf));
    got.append(buf, n);
  }
}

// Takes the raw bytes after the first blank line, without undoing chunked framing; without a blank
// line the result is empty.
std::string bodyOf(const std::string& answer) {
  auto p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

TEST_P(DataPathTest, GetCarriesForwardingHeadersAndRules) {
  connect();
  registerAll();
  // The visitor claims http and sends X-Drop on purpose: the target must see https, and no X-Drop
  // at all.
  auto answer = visit(
      "GET /hello?x=1 HTTP/1.1\r\nHost: site.edge.test\r\nX-Forwarded-Proto: http\r\nX-Drop: secret\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("X-Path: /hello?x=1"), std::string::npos);
  auto seen = http_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["host"], "site.edge.test") << "a Host rule in append mode changes nothing";
  EXPECT_EQ(seen[0].headers["x-forwarded-host"], "site.edge.test");
  EXPECT_EQ(seen[0].headers["x-forwarded-proto"], "https");
  EXPECT_EQ(seen[0].headers["x-forwarded-port"], "443");
  EXPECT_EQ(seen[0].headers["x-rule"], "127.0.0.1|site.edge.test");
  EXPECT_EQ(seen[0].headers.count("x-drop"), 0u);
  EXPECT_EQ(seen[0].headers.count("x-off"), 0u);
  // Polled, because the visitor can have its answer before the exchange is counted.
  EXPECT_TRUE(eventually([&] { return stats_->counters("demo", "web", 0).requests == 1; }));
  EXPECT_EQ(stats_->counters("demo", "web", 0).status2xx, 1u);

  // The target's own X-Wendrift-Error headers never reach the visitor.
  auto own = visit("GET /own-errors HTTP/1.1\r\nHost: site.edge.test\r\n\r\n");
  EXPECT_TRUE(own.starts_with("HTTP/1.1 200 OK")) << own;
  EXPECT_EQ(own.find("X-Wendrift-Error"), std::string::npos) << own;
}

// The body is 10 MiB plus 17 bytes, just past what the inspector captures. It must pass through
// whole while the captured request stops at 10485760 bytes and is marked as not saved.
TEST_P(DataPathTest, LargePostArrivesIntactAndIsCapturedUpToTheLimit) {
  auto insp = startInspector();
  connect(insp);
  registerAll();
  std::string body(10 * 1024 * 1024 + 17, '\0');
  // Letters in steps of 7 rather than one repeated byte, so that shifted or reordered blocks
  // change the content.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  auto answer = visit("POST /upload HTTP/1.1\r\nHost: site.edge.test\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 200);
  ASSERT_EQ(http_->seen().size(), 1u);
  // Compared inside EXPECT_TRUE, so a mismatch does not print 10 MiB of text.
  EXPECT_TRUE(http_->seen()[0].body == body);
  EXPECT_TRUE(bodyOf(answer) == body);
  ASSERT_TRUE(eventually([&] { return insp->store()->responses().size() == 1; }));
  auto req = insp->store()->requests().at(0);
  EXPECT_EQ(req.method, "POST");
  // The captured URL names the local target, while originalHost keeps the name the visitor asked
  // for.
  EXPECT_EQ(req.url, "http://127.0.0.1:" + std::to_string(http_->port()) + "/upload");
  EXPECT_EQ(req.originalHost, "site.edge.test");
  EXPECT_EQ(req.bodySize, 10485760);
  EXPECT_FALSE(req.isBodySaved);
  EXPECT_EQ(req.headers["x-forwarded-proto"], "https");
  auto resp = insp->store()->responses().at(0);
  EXPECT_EQ(resp.statusCode, 200);
  // The response's byte count is not cut at the capture limit: it includes the last 17 bytes.
  EXPECT_EQ(resp.bodyBytes, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(resp.requestId, req.id);
  auto counters = stats_->counters("demo", "web", 0);
  EXPECT_EQ(counters.requests, 1u);
  // The counters hold body bytes only; the request and response heads are not included.
  EXPECT_EQ(counters.bytesIn, body.size());
  EXPECT_EQ(counters.bytesOut, body.size());
}

TEST_P(DataPathTest, ServerSentEventsArriveChunkByChunk) {
  connect();
  registerAll();
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), edge_->httpPort()});
  asio::write(s, asio::buffer(std::string("GET /sse HTTP/1.1\r\nHost: site.edge.test\r\n\r\n")));
  std::string got;
  // The second event is held back until releaseSse(), so this read returns only if the first one
  // is passed on without waiting for the rest of the answer.
  readUntil(s, "data: 1", got);
  EXPECT_EQ(got.find("data: 2"), std::string::npos);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  http_->releaseSse();
  // The zero-length chunk ends a chunked body. The visitor did not ask to close, so the read stops
  // at this mark and not at the end of the connection.
  readUntil(s, "0\r\n\r\n", got);
  EXPECT_NE(got.find("data: 2"), std::string::npos);
  EXPECT_TRUE(got.ends_with("0\r\n\r\n"));
}

// A keep-alive visitor sends its requests down one connection, pipelined:
// each goes to the daemon as a stream of its own, and the framing of every
// kind of message tells where the next begins.
TEST_P(DataPathTest, KeepAliveVisitorIsServedOnOneConnection) {
  connect();
  registerAll();
  struct Case {
    std::string name, request, body;
    bool head = false;
  };
  const std::string host = "Host: site.edge.test\r\n";
  // One case for each way a message can end: a length, chunks, a HEAD, no body, and a last request
  // that asks to close. The bodies come back as sent, with the chunk framing removed, so "5,
  // chunk, 0" yields "chunk".
  const std::vector<Case> cases = {
      {"length", "POST /a HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", "hello"},
      {"chunked", "POST /b HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nchunk\r\n0\r\n\r\n", "chunk"},
      {"head", "HEAD /c HTTP/1.1\r\n" + host + "\r\n", "", true},
      {"no body", "GET /d HTTP/1.1\r\n" + host + "\r\n", ""},
      {"last", "POST /e HTTP/1.1\r\n" + host + "Connection: close\r\nContent-Length: 3\r\n\r\nend", "end"},
  };
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), edge_->httpPort()});
  std::string all;
  for (const auto& c : cases) all += c.request;
  // All five requests go out before any answer is read, so the edge must find each boundary by
  // itself.
  asio::write(s, asio::buffer(all));
  // Shared by all the reads: a read may already take in the start of the next answer, and a fresh
  // buffer for each case would lose those bytes.
  beast::flat_buffer buf;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::response_parser<http::string_body> p;
    // An answer to HEAD may announce a length but has no body. Without skip the parser would take
    // the next answer for that body.
    if (c.head) p.skip(true);
    boost::system::error_code ec;
    http::read(s, buf, p, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(p.get().result_int(), 200u);
    EXPECT_EQ(p.get().body(), c.body);
  }
  boost::system::error_code ec;
  // Expects the end of the connection with no stray bytes after the fifth answer.
  std::size_t more = s.read_some(asio::buffer(all), ec);
  EXPECT_EQ(ec, asio::error::eof) << "a request saying close ends the connection";
  EXPECT_EQ(more, 0u);
  EXPECT_EQ(http_->seen().size(), cases.size());
}

TEST_P(DataPathTest, UpgradeSplicesBothWaysWithEarlyBytesFirst) {
  connect();
  registerAll();
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), edge_->httpPort()});
  // "early" follows the head in the same write, before the 101 has come back, so it must be kept
  // and handed to the target ahead of later bytes.
  asio::write(s, asio::buffer(std::string(
                     "GET /ws HTTP/1.1\r\nHost: site.edge.test\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly")));
  std::string got;
  readUntil(s, "early", got);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
  EXPECT_NE(got.find("Upgrade: echo"), std::string::npos);
  asio::write(s, asio::buffer(std::string("ping!")));
  readUntil(s, "ping!", got);
  // Closing the visitor's socket ends the splice before the totals are checked.
  s.close();
  EXPECT_EQ(http_->seen().at(0).headers["upgrade"], "echo");
  // Five bytes of "early" and five of "ping!" make 10, and the echo sends the same 10 back.
  ASSERT_TRUE(eventually([&] { return stats_->counters("demo", "web", 0).bytesIn == 10; }));
  auto c = stats_->counters("demo", "web", 0);
  EXPECT_EQ(c.requests, 1u) << "the spliced bytes add no second request";
  EXPECT_EQ(c.status1xx, 1u);
  EXPECT_EQ(c.bytesOut, 10u);
}

TEST_P(DataPathTest, RawTcpKeepsAHalfCloseAndCountsConnections) {
  connect();
  registerAll();
  // Opens the stream at the edge directly, because this tunnel carries raw bytes rather than HTTP.
  auto stream = run(edge_->openDataStream("tcp.edge.test"));
  std::string data = "hello over tcp";
  run(wire::writeAll(stream, asio::buffer(data)));
  // Waits until the connection is counted as open, so that the later drop to 0 means it was closed
  // and not that it never started.
  ASSERT_TRUE(eventually([&] { return forwarder_->tcpConnStats()["tcp.edge.test"].open == 1; }));
  // Ends only the sending side. If that closed the whole connection, the reply read next would be
  // lost.
  stream->closeWrite();
  auto reply = run(readAll(stream));
  EXPECT_EQ(reply, "got:hello over tcp");
  ASSERT_TRUE(eventually([&] { return forwarder_->tcpConnStats()["tcp.edge.test"].open == 0; }));
  // open falls back to 0, but total keeps the finished connection.
  EXPECT_EQ(forwarder_->tcpConnStats()["tcp.edge.test"].total, 1);
}

TEST_P(DataPathTest, RefusedTargetGetsTheErrorPage) {
  auto insp = startInspector();
  connect(insp);
  registerAll();
  // Nothing accepts connections for this host, so the daemon itself writes the answer: a
  // plain-text 502 with the error code both in a header and at the end of the body.
  auto answer = visit("GET / HTTP/1.1\r\nHost: down.edge.test\r\n\r\n");
  std::string host = "127.0.0.1:" + answer.substr(answer.find("could not reach 127.0.0.1:") + 26, 5);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
  EXPECT_NE(answer.find("X-Wendrift-Error: WD1001\r\n"), std::string::npos);
  EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(answer.find("X-Wendrift-Error-Target: 127.0.0.1:"), std::string::npos);
  EXPECT_TRUE(answer.ends_with(" (WD1001)\n")) << answer;
  // The daemon's own error page counts and is captured like an answer of the target.
  EXPECT_TRUE(eventually([&] { return stats_->counters("demo", "down", 0).status5xx == 1; }));
  ASSERT_TRUE(eventually([&] { return insp->store()->responses().size() == 1; }));
  EXPECT_EQ(insp->store()->responses()[0].statusCode, 502);
}

// HTTPS targets are local servers: their certificates are not checked. A
// plain HTTP server behind an https target URL is a TLS failure.
TEST_P(DataPathTest, HttpsTargetsAreNotVerified) {
  connect();
  // Registers two tunnels by hand instead of the usual set. They differ in what listens behind
  // them: a TLS server here, a plain HTTP server in the next.
  run(conn_->registerTunnel("secure", entry("secure.edge.test", "secure", 0, https_->port())));
  run(conn_->registerTunnel("plain", entry("plain.edge.test", "plain", 0, http_->port())));
  ASSERT_TRUE(eventually([&] { return edge_->registeredUrls().size() == 2; }));
  auto answer = visit("GET /tls HTTP/1.1\r\nHost: secure.edge.test\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_NE(answer.find("X-Path: /tls"), std::string::npos);
  auto wrong = visit("GET / HTTP/1.1\r\nHost: plain.edge.test\r\n\r\n");
  EXPECT_TRUE(wrong.starts_with("HTTP/1.1 502 Bad Gateway")) << wrong;
  // WD1004 tells a failed TLS handshake from the refused connection, which gives WD1001.
  EXPECT_NE(wrong.find("X-Wendrift-Error: WD1004"), std::string::npos) << wrong;
}

TEST_P(DataPathTest, BasicAuthAnswersTheFixed401) {
  connect();
  registerAll();
  // The exact bytes matter, since the answers are compared whole. Content-Length 13 is the 12
  // letters of "Unauthorized" and the newline.
  const std::string unauthorized =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Wendrift\"\r\nContent-Type: text/plain\r\n"
      "Content-Length: 13\r\n\r\nUnauthorized\n";
  ASSERT_EQ(unauthorized.size(), 130u);
  // Only the second case may pass. The others cover a missing header, a lower-case scheme, a
  // password cut at its colon, a login that is switched off, invalid base64 and a value without a
  // colon.
  struct Case {
    std::string header;
    bool pass;
  } cases[] = {
      {"", false},
      {"Authorization: Basic YWRtaW46cGE6c3M=\r\n", true},  // admin:pa:ss, the colon in the password kept
      {"Authorization: basic YWRtaW46cGE6c3M=\r\n", false},
      {"Authorization: Basic YWRtaW46cGE=\r\n", false},  // admin:pa
      {"Authorization: Basic b2xkOm9sZA==\r\n", false},  // old:old, switched off
      {"Authorization: Basic !!!!\r\n", false},
      {"Authorization: Basic YWRtaW4=\r\n", false},  // no colon
  };
  for (const auto& c : cases) {
    auto answer = visit("GET / HTTP/1.1\r\nHost: locked.edge.test\r\n" + c.header + "\r\n");
    if (c.pass)
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << c.header;
    else
      EXPECT_EQ(answer, unauthorized) << c.header;
  }
  // Of the seven visits only the accepted one reached the target; the 401s are answered before it
  // is contacted.
  EXPECT_EQ(http_->seen().size(), 1u);
}

// An endpoint gone from the store is never served without its credentials.
TEST_P(DataPathTest, TunnelWithoutEndpointFailsClosed) {
  connect();
  registerAll();
  // Only the stored endpoint goes. The tunnel stays registered at the edge, so the visit still
  // reaches the daemon.
  store_->removeEndpoint("demo", "web", 1, "locked.edge.test");
  auto answer = visit("GET / HTTP/1.1\r\nHost: locked.edge.test\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway")) << answer;
  // The target must not have been contacted at all, not merely have had its answer withheld.
  EXPECT_TRUE(http_->seen().empty());
}

// Endpoint indexes shift when an earlier one goes; until the tunnels learn
// their new refs, a visitor is served by the endpoint that holds the URL.
TEST_P(DataPathTest, StaleRefsServeTheEndpointHoldingTheUrl) {
  connect();
  registerAll();
  // The endpoints of "web" are now site at 0, locked at 1 and open at 2.
  store_->addEndpoint("demo", "web", endpoint("open.edge.test"));
  run(conn_->registerTunnel("open", entry("open.edge.test", "web", 2, http_->port())));
  // Four tunnels from registerAll and the new one.
  ASSERT_TRUE(eventually([&] { return edge_->registeredUrls().size() == 5; }));
  // locked moves to 0 and open to 1, while their tunnels still refer to 1 and 2.
  store_->removeEndpoint("demo", "web", 0, "site.edge.test");

  // The stale index 1 now leads to an endpoint without a login. Trusting it would serve
  // locked.edge.test to anyone, so the URL has to decide.
  auto locked = visit("GET / HTTP/1.1\r\nHost: locked.edge.test\r\n\r\n");
  EXPECT_TRUE(locked.starts_with("HTTP/1.1 401 Unauthorized")) << "index 1 now holds open.edge.test\n" << locked;
  auto withLogin = visit("GET / HTTP/1.1\r\nHost: locked.edge.test\r\nAuthorization: Basic YWRtaW46cGE6c3M=\r\n\r\n");
  EXPECT_TRUE(withLogin.starts_with("HTTP/1.1 200 OK")) << withLogin;
  // Here the stale index 2 is past the end of the list, and the lookup by URL must still find the
  // endpoint.
  auto open = visit("GET / HTTP/1.1\r\nHost: open.edge.test\r\n\r\n");
  EXPECT_TRUE(open.starts_with("HTTP/1.1 200 OK")) << "index 2 is gone\n" << open;
  // The visit is counted under the current index 1 and not the stale 2.
  EXPECT_TRUE(eventually([&] { return stats_->counters("demo", "web", 1).requests == 1; }))
      << "counted for open.edge.test where it is now";

  // After the refresh, the new refs serve directly.
  conn_->updateRef("locked", EndpointRef{"demo", "web", 0});
  // With the ref now correct, the login is still demanded.
  auto refreshed = visit("GET / HTTP/1.1\r\nHost: locked.edge.test\r\n\r\n");
  EXPECT_TRUE(refreshed.starts_with("HTTP/1.1 401 Unauthorized")) << refreshed;
}

// The target refuses before reading a large body, then closes: the visitor
// gets that answer, not a proxy error.
TEST_P(DataPathTest, EarlyAnswerOfTheTargetReachesTheVisitor) {
  connect();
  registerAll();
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), edge_->httpPort()});
  // Large enough that the upload should still be under way when the answer comes.
  const std::size_t size = 16 * 1024 * 1024;
  // Writing has a thread of its own: once the target stops reading, a write can block, and the
  // answer must be read meanwhile.
  std::thread writer([&] {
    std::string head = "POST /early-401 HTTP/1.1\r\nHost: site.edge.test\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n";
    std::string chunk(64 * 1024, 'u');
    boost::system::error_code ec;
    asio::write(s, asio::buffer(head), ec);
    // A write error ends the loop quietly, because the other side may close before all 256 chunks
    // are sent.
    for (std::size_t sent = 0; !ec && sent < size; sent += chunk.size()) asio::write(s, asio::buffer(chunk), ec);
  });
  std::string answer;
  boost::system::error_code ec;
  // Reads until the connection ends; the error code takes the end of file, or a reset, without
  // throwing.
  asio::read(s, asio::dynamic_buffer(answer), ec);
  // Must come before the join: it releases a writer still blocked in a write, which join would
  // otherwise wait for without end.
  s.shutdown(tcp::socket::shutdown_both, ec);
  writer.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer.substr(0, 300);
  EXPECT_EQ(bodyOf(answer), "denied");
}

// A target that said its connection ends never gets another request on it.
TEST_P(DataPathTest, ClosingAnswersAreNeverPooled) {
  connect();
  registerAll();
  // Two targets that end their connection after answering, each followed by an ordinary request.
  for (const char* last : {"/close", "/http10"}) {
    SCOPED_TRACE(last);
    auto first = visit(std::string("GET ") + last + " HTTP/1.1\r\nHost: site.edge.test\r\n\r\n");
    // Skips the nine characters of "HTTP/1.1 ", so the check holds for a status line of either
    // version.
    EXPECT_EQ(first.substr(0, first.find("\r\n")).substr(9), "200 OK") << first;
    EXPECT_EQ(bodyOf(first), "last");
    auto next = visit("GET /next HTTP/1.1\r\nHost: site.edge.test\r\n\r\n");
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK")) << next;
    // An answer over a reused target connection would show X-Reused.
    EXPECT_EQ(next.find("X-Reused"), std::string::npos) << next;
  }
}

// The visitor's stream ends before the target answers: nothing is written,
// and the exchange counts and is captured as 499.
TEST_P(DataPathTest, AbandonedExchangeCountsAs499) {
  auto insp = startInspector();
  connect(insp);
  registerAll();
  auto stream = run(edge_->openDataStream("site.edge.test"));
  std::string req = "GET /hang HTTP/1.1\r\nHost: site.edge.test\r\n\r\n";
  run(wire::writeAll(stream, asio::buffer(req)));
  // The target has the request before the stream is closed, so the visitor leaves during the wait
  // for the answer and not before the request was forwarded.
  ASSERT_TRUE(eventually([&] { return http_->seen().size() == 1; }));
  stream->close();
  // 499 falls into the 4xx counter; the capture below keeps the exact status.
  ASSERT_TRUE(eventually([&] { return stats_->counters("demo", "web", 0).status4xx == 1; }));
  ASSERT_TRUE(eventually([&] { return insp->store()->responses().size() == 1; }));
  EXPECT_EQ(insp->store()->responses()[0].statusCode, 499);
  http_->releaseSse();
}

// The visitor's stream ends while the answer still streams: the wait for the
// target's next bytes ends at once, the exchange counts with the answer's
// status, and that target connection serves no later visitor.
TEST_P(DataPathTest, StreamEndingMidAnswerEndsTheRelay) {
  connect();
  registerAll();
  auto stream = run(edge_->openDataStream("site.edge.test"));
  std::string req = "GET /sse HTTP/1.1\r\nHost: site.edge.test\r\n\r\n";
  run(wire::writeAll(stream, asio::buffer(req)));
  // Once the first event is here, the 200 has been sent on, so the exchange can no longer become a
  // 499.
  EXPECT_NE(run(readUntil(stream, "data: 1")).find("200 OK"), std::string::npos);
  stream->close();
  // The second event is still held back at this point, so the count can only come from the relay
  // noticing the closed stream, not from the target finishing.
  EXPECT_TRUE(eventually([&] { return stats_->counters("demo", "web", 0).status2xx == 1; }));
  http_->releaseSse();
  // Had the target connection been reused, the leftover "data: 2" would come out in this visitor's
  // answer.
  auto next = visit("GET /next HTTP/1.1\r\nHost: site.edge.test\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
  EXPECT_EQ(next.find("data: 2"), std::string::npos) << next;
}

TEST_P(DataPathTest, UnknownTunnelUrlIsClosedWithoutAnswer) {
  connect();
  registerAll();
  // Differs from the registered site.edge.test only in case: the tunnel URL is matched exactly.
  auto stream = run(edge_->openDataStream("SITE.edge.test"));
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  try {
    run(wire::writeAll(stream, asio::buffer(req)));
  } catch (const std::exception&) {
    // The daemon may have closed the stream already (SSH notices at once).
  }
  // The visitor gets no bytes at all, not even an error page; the log line is the only trace.
  auto reply = run(readAll(stream));
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(sink_->contains("unknown tunnel URL in data stream"));
}

TEST_P(DataPathTest, AHeadFieldTooLongForTheParserClosesOnlyItsStream) {
  connect();
  registerAll();
  auto stream = run(edge_->openDataStream("site.edge.test"));
  // A single header value of 100 KiB, more than the parser accepts.
  std::string req = "GET / HTTP/1.1\r\nHost: site.edge.test\r\nX-Big: " + std::string(102400, 'a') + "\r\n\r\n";
  try {
    run(wire::writeAll(stream, asio::buffer(req)));
  } catch (const std::exception&) {
    // The daemon may have closed the stream already.
  }
  EXPECT_EQ(run(readAll(stream)), "");
  // A second visit on the same edge connection shows that the oversized head cost only its own
  // stream.
  auto answer = visit("GET /hello HTTP/1.1\r\nHost: site.edge.test\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

}  // namespace
}  // namespace wendrift::tunnel::connection::testing
