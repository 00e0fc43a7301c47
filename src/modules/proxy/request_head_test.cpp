// Requests nobody should send, and clients that are slow, silent, numerous
// or leave early: the proxy answers or closes, and keeps serving.

#include "modules/proxy/request_head.hpp"

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/proxy/proxy_harness_test.hpp"

namespace wendrift::modules::proxy {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A raw connection to a listener that gives up reading after a while.
class RawConn {
 public:
  explicit RawConn(int port) : s_(io_) {
    s_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    // Ten seconds. It works because readToEnd calls recv on the descriptor directly, so a server
    // that never closes makes the test fail rather than hang.
    timeval tv{10, 0};
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& bytes) {
    // Write errors are dropped: the proxy may refuse and close while a large head is still being
    // sent, and the answer is what counts.
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(bytes), ec);
  }
  // Everything until the server closes; closed says whether it did.
  std::string readToEnd(bool& closed) {
    std::string out;
    char buf[4096];
    closed = false;
    for (;;) {
      auto n = ::recv(s_.native_handle(), buf, sizeof buf, 0);
      // recv gives 0 only for an orderly close, so a time-out or a reset leaves closed at false.
      if (n == 0) {
        closed = true;
        return out;
      }
      if (n < 0) return out;  // time-out or reset
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Whether anything arrives within d.
  bool quietFor(std::chrono::milliseconds d) {
    // poll returns 0 when the time ran out without an event, so true means silence. Nothing is
    // read, and bytes that did arrive stay for readToEnd.
    pollfd p{s_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
  }
  tcp::socket& socket() { return s_; }

 private:
  // Declared before the socket, which is constructed from it and must be destroyed first.
  asio::io_context io_;
  tcp::socket s_;
};

int statusOf(const std::string& answer) {
  // An empty answer gives 0 too, so a silent close can be told from a refusal.
  if (!answer.starts_with("HTTP/1.")) return 0;
  // In "HTTP/1.1 200 OK" the version and the space take nine characters, and the status is the
  // three after them.
  return std::stoi(answer.substr(9, 3));
}

ProxyOptions withLimits(ServeLimits limits) {
  ProxyOptions o = ProxyDaemon::fastRetries();
  o.limits = limits;
  return o;
}

TEST(ProxyRequestHead, MalformedHeadsGetTheirStatusAndTheConnectionCloses) {
  ProxyDaemon d;
  Target target;
  d.addService("p1", "http://127.0.0.1:" + std::to_string(target.port), {endpoint("app.local")});
  const std::string host = "Host: app.local\r\n";
  std::string manyFields;
  // Goes on until the block exceeds 2 MiB, twice the limit, with fields of little over 100 bytes,
  // so that the block's size is what gets refused and not a single field.
  for (int i = 0; manyFields.size() <= (2u << 20); ++i) manyFields += "X-F" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // 70000 bytes lie just above the 65536 of the field limit. The NUL is built with std::string(1,
  // '\0') because a literal would end there.
  const Case cases[] = {
      {"one field of 100 KiB", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(102400, 'a') + "\r\n\r\n", 431},
      {"one field just over 64 KiB", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"a block over 1 MiB", "GET / HTTP/1.1\r\n" + host + manyFields + "\r\n", 431},
      {"a bad request line", "NONSENSE\r\n\r\n", 400},
      {"a request line without version", "GET /\r\n" + host + "\r\n", 400},
      {"a bad Content-Length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 12x\r\n\r\n", 400},
      {"conflicting Content-Lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400},
      {"Content-Length then chunked", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked then Content-Length", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"another coding and Content-Length", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\n" + host + "Host: other.local\r\n\r\n", 400},
      {"a space before the colon", "GET / HTTP/1.1\r\nHost : app.local\r\n\r\n", 400},
      {"a NUL in a field", "GET / HTTP/1.1\r\n" + host + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n", 400},
      {"an absolute target without host", "GET http:///x HTTP/1.1\r\n" + host + "\r\n", 400},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since the refusal closes the one it came on.
    RawConn conn(d.httpPort);
    conn.send(c.request);
    bool closed = false;
    std::string answer = conn.readToEnd(closed);
    EXPECT_EQ(statusOf(answer), c.status) << c.name << ": " << answer.substr(0, 80);
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n")) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }

  // HTTP/1.0 without Host is still served.
  {
    RawConn conn(d.httpPort);
    conn.send("GET / HTTP/1.0\r\n\r\n");
    bool closed = false;
    // 404 and not 400: the head passed the checks, and only then did routing find no endpoint for
    // a missing Host.
    EXPECT_EQ(statusOf(conn.readToEnd(closed)), 404);
  }
  // Plain HTTP on the TLS port is told so in clear text.
  {
    RawConn conn(d.httpsPort);
    conn.send("GET / HTTP/1.1\r\n" + host + "\r\n");
    bool closed = false;
    std::string answer = conn.readToEnd(closed);
    EXPECT_THAT(answer, StartsWith("HTTP/1.0 400 Bad Request\r\n"));
    EXPECT_THAT(answer, HasSubstr("Client sent an HTTP request to an HTTPS server."));
    EXPECT_TRUE(closed);
  }
  // After all the refusals a normal request is still served.
  EXPECT_EQ(get(d.httpPort, "app.local", "/after").status, 200);
}

// The client's own version and wishes decide whether its connection stays
// open, and the answer says so only where that differs from the version's
// default. A second request follows each first one: it is answered only on
// a connection that stayed open.
TEST(ProxyRequestHead, TheAnswerKeepsOrClosesTheConnectionAsTheClientAsked) {
  ProxyDaemon d;
  Target target;
  d.addService("p1", "http://127.0.0.1:" + std::to_string(target.port), {endpoint("app.local")});
  struct Case {
    const char* request;
    const char* statusLine;
    const char* connection;  // in the first answer's head; "" for none
    bool kept;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: app.local\r\n\r\n", "HTTP/1.1 200 OK\r\n", "", true},
      {"GET / HTTP/1.1\r\nHost: app.local\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n", "close", false},
      {"GET / HTTP/1.0\r\nHost: app.local\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK\r\n", "keep-alive",
       true},
      {"GET / HTTP/1.0\r\nHost: app.local\r\n\r\n", "HTTP/1.0 200 OK\r\n", "", false},
  };
  for (const auto& c : cases) {
    RawConn conn(d.httpPort);
    // Both requests go out in one write. The second asks for close, so readToEnd ends promptly
    // even where the first one kept the connection open.
    conn.send(std::string(c.request) + "GET /second HTTP/1.1\r\nHost: app.local\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string answers = conn.readToEnd(closed);
    // Ends after the last field's line break and leaves out the blank line, which is added again
    // for the parser below.
    std::string head = answers.substr(0, answers.find("\r\n\r\n") + 2);
    EXPECT_THAT(head, StartsWith(c.statusLine)) << c.request;
    http::response_parser<http::empty_body> p;
    // Tells the parser to expect no body, so the head alone is a complete message.
    p.skip(true);
    boost::system::error_code ec;
    p.put(asio::buffer(head + "\r\n"), ec);
    EXPECT_EQ(std::string(p.get()[http::field::connection]), c.connection) << c.request;
    // Searches past the first head, for HTTP/1.1 in each case, because the second request has that
    // version even where the first was HTTP/1.0.
    EXPECT_EQ(answers.find("HTTP/1.1 200 OK\r\n", head.size()) != std::string::npos, c.kept) << c.request;
    EXPECT_TRUE(closed) << c.request;
  }
}

TEST(ProxyRequestHead, AnswersOfTargetsWithHugeFieldsFailAsBadGateway) {
  ProxyDaemon d;
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor listens before the thread runs, so a connection
  // made early just waits.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread target([&] {
    tcp::socket s(io);
    a.accept(s);
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(s, buf, req);
    // Written by hand to get a single field of 70000 bytes into the answer's head.
    std::string answer = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'b') + "\r\nContent-Length: 0\r\n\r\n";
    boost::system::error_code ec;
    // The error is ignored, as the proxy may hang up before it has taken the whole field.
    asio::write(s, asio::buffer(answer), ec);
  });
  d.addService("p1", "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()), {endpoint("app.local")});
  auto r = get(d.httpPort, "app.local", "/");
  // The thread uses io and the acceptor by reference, so it has to end before they do.
  target.join();
  EXPECT_EQ(r.status, 502);
  // The daemon still answers after the failed exchange.
  EXPECT_EQ(get(d.httpPort, "nothing.local", "/").status, 404);
}

TEST(ProxyRequestHead, AbsoluteTargetsAreRoutedByTheirAuthority) {
  ProxyDaemon d;
  Target target;
  inspector::testsupport::RpcClient rpc(d.cfg.socketPath);
  rpc.result("request-inspector.enable");
  d.addService("p1", "http://127.0.0.1:" + std::to_string(target.port), {endpoint("app.local")});
  RawConn conn(d.httpPort);
  // Host names other.local, which has no endpoint, so the 200 can only come from routing by the
  // target's authority.
  conn.send("GET http://APP.local/x?y=1 HTTP/1.1\r\nHost: other.local\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string answer = conn.readToEnd(closed);
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_THAT(target.lastRequest(), StartsWith("GET /x?y=1 HTTP/1.1\r\n"));
  // The authority replaced the client's Host and kept its spelling.
  EXPECT_THAT(target.lastRequest(), HasSubstr("Host: APP.local\r\n"));
  ASSERT_TRUE(wendrift::testing::eventually([&] { return d.inspector->store()->requests().size() == 1; }));
  auto captured = d.inspector->store()->requests().at(0);
  // The captured url is the one asked of the target, in origin form behind the target's own
  // address.
  EXPECT_EQ(captured.url, "http://127.0.0.1:" + std::to_string(target.port) + "/x?y=1");
  EXPECT_EQ(captured.path, "/x?y=1");
}

TEST(ProxyRequestHead, ATlsClientLeavingWithCloseNotifyCounts499) {
  ProxyDaemon d;
  Target target;
  d.addService("p1", "http://127.0.0.1:" + std::to_string(target.port), {endpoint("app.local", "https")});
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> s(io, tls);
  // Sends the host name in the handshake (SNI), which the socket's connect by address does not
  // supply.
  SSL_set_tlsext_host_name(s.native_handle(), "app.local");
  s.lowest_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(d.httpsPort)));
  s.handshake(asio::ssl::stream_base::client);
  asio::write(s, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: app.local\r\n\r\n")));
  // The client must not leave before the target holds the request, or there would be no pending
  // answer to abandon.
  ASSERT_TRUE(wendrift::testing::eventually([&] { return target.lastRequest().starts_with("GET /slow"); }));
  // close_notify, and the TCP connection stays open: the shutdown's wait
  // for the proxy's own close_notify is left pending.
  s.async_shutdown([](const boost::system::error_code&) {});
  // Runs long enough to send the close_notify. The socket stays open until the test ends, so the
  // count below has to come from that message and not from a TCP close.
  io.run_for(200ms);
  EXPECT_TRUE(wendrift::testing::eventually([&] { return d.stats->counters("p1", "web", 0).status4xx == 1; }));
}

TEST(ProxyLimits, SlowAndSilentClientsAreClosed) {
  ServeLimits limits;
  // Both limits are far below the 10 s read time-out of RawConn, so a close seen here is the
  // proxy's doing.
  limits.headTimeout = 300ms;
  limits.idleTimeout = 300ms;
  ProxyDaemon d(true, withLimits(limits));
  Target target;
  d.addService("p1", "http://127.0.0.1:" + std::to_string(target.port), {endpoint("app.local")});
  bool closed = false;
  {
    // A request line and part of the head, then nothing.
    RawConn conn(d.httpPort);
    conn.send("GET / HTTP/1.1\r\nHost: app.local\r\n");
    std::string answer = conn.readToEnd(closed);
    // A whole request line had arrived, so the client is told 408 before the close.
    EXPECT_EQ(statusOf(answer), 408) << answer;
    EXPECT_TRUE(closed);
  }
  // Without a complete request line, be it nothing at all or just "GE", the connection closes with
  // no answer.
  for (std::string start : {std::string(), std::string("GE")}) {
    RawConn conn(d.httpPort);
    conn.send(start);
    EXPECT_EQ(conn.readToEnd(closed), "") << start;
    EXPECT_TRUE(closed) << start;
  }
  {
    // Kept alive after one answer, then idle.
    RawConn conn(d.httpPort);
    conn.send("GET / HTTP/1.1\r\nHost: app.local\r\n\r\n");
    // One answer, then the close: the idle limit ends the connection, as the client neither asked
    // for close nor sent more.
    std::string answer = conn.readToEnd(closed);
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_TRUE(closed);
  }
  {
    // This client never starts the TLS handshake, and is closed all the same.
    RawConn conn(d.httpsPort);
    EXPECT_EQ(conn.readToEnd(closed), "");
    EXPECT_TRUE(closed);
  }
}

TEST(ProxyLimits, BeyondTheCapNewcomersWaitUntilAConnectionEnds) {
  ServeLimits limits;
  limits.maxConnections = 2;
  ProxyDaemon d(true, withLimits(limits));
  Target target;
  d.addService("p1", "http://127.0.0.1:" + std::to_string(target.port), {endpoint("app.local")});
  // Held by pointer so that the test can close this connection midway.
  auto first = std::make_unique<RawConn>(d.httpPort);
  RawConn second(d.httpPort);
  first->send("GET / HTTP/1.1\r\nHost: app.local\r\n\r\n");
  second.send("GET / HTTP/1.1\r\nHost: app.local\r\n\r\n");
  // Seeing both answers begin proves that both connections are being served and fill the cap of 2
  // before the third arrives.
  EXPECT_FALSE(first->quietFor(5s));
  EXPECT_FALSE(second.quietFor(5s));
  RawConn third(d.httpPort);
  third.send("GET / HTTP/1.1\r\nHost: app.local\r\nConnection: close\r\n\r\n");
  // The connect and the write succeed because the system completes them on its own; no answer
  // comes while the cap is reached.
  EXPECT_TRUE(third.quietFor(300ms));
  // Destroys the connection and thereby closes its socket, which frees a place for the third.
  first.reset();
  bool closed = false;
  EXPECT_EQ(statusOf(third.readToEnd(closed)), 200);
}

TEST(ProxyLimits, StoppingLetsRequestsInFlightFinishThenCloses) {
  ServeLimits limits;
  // Long enough for the gated request to finish, and the bound on how long the stuck one can delay
  // the stop.
  limits.drainTimeout = 3s;
  ProxyDaemon d(true, withLimits(limits));
  Target target;
  d.addService("p1", "http://127.0.0.1:" + std::to_string(target.port), {endpoint("app.local")});
  RawConn gated(d.httpPort);
  gated.send("GET /gate HTTP/1.1\r\nHost: app.local\r\n\r\n");
  ASSERT_TRUE(wendrift::testing::eventually([&] { return target.lastRequest().starts_with("GET /gate"); }));
  RawConn stuck(d.httpPort);
  stuck.send("GET /slow HTTP/1.1\r\nHost: app.local\r\n\r\n");
  ASSERT_TRUE(wendrift::testing::eventually([&] { return target.lastRequest().starts_with("GET /slow"); }));
  // Runs on another thread because get() blocks until the stop is complete, and the test has to
  // act in the meantime.
  auto stopped = std::async(std::launch::async, [&] {
    asio::co_spawn(d.rt.executor(), d.proxy->stop(Context()), asio::use_future).get();
  });
  // A port of 0 shows that the listener is gone and stopping has begun. Only then is the gate
  // opened, so the gated answer really finishes during the stop.
  ASSERT_TRUE(wendrift::testing::eventually([&] { return d.proxy->boundPort("http") == 0; }));
  target.gate.set_value();
  bool closed = false;
  std::string answer = gated.readToEnd(closed);
  EXPECT_THAT(answer, HasSubstr("second"));
  EXPECT_TRUE(closed);
  // The request still unanswered when the drain ends gets no error text, just the close.
  EXPECT_EQ(stuck.readToEnd(closed), "");
  EXPECT_TRUE(closed);
  // Waits for the stop to complete and rethrows an exception it may have ended with.
  stopped.get();
}

}  // namespace
}  // namespace wendrift::modules::proxy
