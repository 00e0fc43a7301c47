#include <array>
#include <cstdlib>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/async.hpp"
#include "fakes/edge/quic_server.hpp"
#include "fakes/edge/test_ca.hpp"
#include "modules/tunnel/aead/vector_aes_gcm.hpp"
#include "modules/tunnel/quic/dial.hpp"
#include "modules/tunnel/quic/quic_transport.hpp"
#include "modules/tunnel/quic/stream.hpp"
#include "modules/tunnel/wire/stream_io.hpp"

namespace wendrift::tunnel::quic {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using wire::readExactly;
using wire::writeAll;

Task<std::string> readToEnd(std::shared_ptr<Stream> s) {
  AsyncStream as(s);
  std::string out;
  std::vector<char> buf(65536);
  for (;;) {
    auto r = co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf.data(), std::get<1>(r));
    if (std::get<0>(r) == asio::error::eof) co_return out;
    if (std::get<0>(r)) throw boost::system::system_error(std::get<0>(r));
  }
}

std::string errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::uint8_t patternByte(std::size_t i) { return static_cast<std::uint8_t>((i * 31 + i / 4093) % 251); }

Task<void> sendPattern(std::shared_ptr<Stream> s, std::size_t total) {
  std::vector<std::uint8_t> chunk(256 * 1024);
  for (std::size_t off = 0; off < total; off += chunk.size()) {
    std::size_t n = std::min(chunk.size(), total - off);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = patternByte(off + i);
    co_await writeAll(s, asio::buffer(chunk.data(), n));
  }
  s->closeWrite();
}

// Reads to the end slowly at first (the sender runs into the windows), and
// returns the count of bytes that match the pattern.
Task<std::size_t> receivePattern(std::shared_ptr<Stream> s) {
  AsyncStream as(s);
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t good = 0, off = 0;
  for (;;) {
    auto r = co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    std::size_t n = std::get<1>(r);
    for (std::size_t i = 0; i < n; ++i) good += buf[i] == patternByte(off + i);
    off += n;
    if (std::get<0>(r) == asio::error::eof) co_return good;
    if (std::get<0>(r)) throw boost::system::system_error(std::get<0>(r));
  }
}

class QuicTest : public ::testing::Test {
 protected:
  QuicTest() : rt_(2) {
    ::setenv(kCaFileEnv, certs_.caFile().c_str(), 1);
    ::unsetenv(kForceSshEnv);
    rt_.start();
  }
  ~QuicTest() override {
    if (server_) server_->stop();
    // Let the closes run before the threads stop, so nothing is left parked.
    std::this_thread::sleep_for(50ms);
    rt_.stop();
  }

  void startServer(QuicSettings settings = {}) {
    server_ = std::make_shared<fakes::QuicServer>(rt_.executor(),
                                                  fakes::QuicServer::Options{certs_.certFile(), certs_.keyFile(), settings});
    server_->start([this](std::shared_ptr<Connection> c) {
      std::lock_guard lk(mu_);
      serverConns_.push_back(std::move(c));
      cv_.notify_all();
    });
  }
  // Sends bytes both ways at once on one stream and checks every byte.
  void transferBothWays(Transport& t, Connection& edge, std::size_t bytes) {
    auto mine = run(t.openStream(Context::background()));
    run(writeAll(mine, asio::buffer(std::string("x"))));
    auto theirs = run(edge.acceptStream());
    std::uint8_t first = 0;
    run(readExactly(theirs, asio::buffer(&first, 1)));
    auto up = asio::co_spawn(rt_.executor(), sendPattern(mine, bytes), asio::use_future);
    auto down = asio::co_spawn(rt_.executor(), sendPattern(theirs, bytes), asio::use_future);
    auto gotUp = asio::co_spawn(rt_.executor(), receivePattern(theirs), asio::use_future);
    auto gotDown = asio::co_spawn(rt_.executor(), receivePattern(mine), asio::use_future);
    ASSERT_EQ(gotUp.wait_for(90s), std::future_status::ready);
    ASSERT_EQ(gotDown.wait_for(90s), std::future_status::ready);
    EXPECT_EQ(gotUp.get(), bytes);
    EXPECT_EQ(gotDown.get(), bytes);
    up.get();
    down.get();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  template <class T>
  T run(Task<T> t) {
    auto f = asio::co_spawn(rt_.executor(), std::move(t), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("test task hung");
    return f.get();
  }

  std::shared_ptr<Transport> dial(bool devMode = false) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
    return run(dialQuic(ctx, address(), "key", devMode));
  }
  std::string dialError(std::string addr, bool devMode, SteadyClock::duration timeout = 10s) {
    return errorText([&] {
      auto [ctx, cancel] = Context::withTimeout(Context::background(), timeout);
      run(dialQuic(ctx, addr, "key", devMode));
    });
  }

  // The server side of the n-th accepted connection.
  std::shared_ptr<Connection> serverConn(std::size_t n = 0) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 30s, [&] { return serverConns_.size() > n; })) throw std::runtime_error("no server connection");
    return serverConns_[n];
  }

  fakes::TestCertificates certs_;
  async::Runtime rt_;
  std::shared_ptr<fakes::QuicServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Connection>> serverConns_;
};

TEST_F(QuicTest, StreamsCarryBytesBothWaysWithHalfClose) {
  startServer();
  auto t = dial();
  EXPECT_EQ(t->type(), "quic");
  EXPECT_EQ(t->remoteAddr(), address());
  auto edge = serverConn();

  // Opened by the daemon: the edge answers after our half-close.
  auto mine = run(t->openStream(Context::background()));
  EXPECT_EQ(mine->streamId(), 0u);
  run(writeAll(mine, asio::buffer(std::string("hello"))));
  EXPECT_FALSE(mine->context().done());
  mine->closeWrite();
  EXPECT_TRUE(run([&]() -> Task<bool> {
    Context ctx = mine->context();
    co_await async::waitDone(ctx);
    co_return true;
  }()));
  auto theirs = run(edge->acceptStream());
  EXPECT_EQ(run(readToEnd(theirs)), "hello");
  run(writeAll(theirs, asio::buffer(std::string("world"))));
  theirs->closeWrite();
  EXPECT_EQ(run(readToEnd(mine)), "world");
  mine->close();

  // Opened by the edge.
  auto pushed = run(edge->openStream());
  run(writeAll(pushed, asio::buffer(std::string("ping"))));
  pushed->closeWrite();
  auto accepted = run(t->acceptStream(Context::background()));
  EXPECT_EQ(accepted->streamId(), 1u);
  EXPECT_EQ(run(readToEnd(accepted)), "ping");
  run(writeAll(accepted, asio::buffer(std::string("pong"))));
  accepted->close();
  EXPECT_EQ(run(readToEnd(pushed)), "pong");
  t->close();
}

// A head and its body handed over as one buffer sequence: one write takes
// every buffer, and the peer reads them whole and in order.
TEST_F(QuicTest, OneWriteTakesEveryBufferOfASequence) {
  startServer();
  auto t = dial();
  auto edge = serverConn();
  auto mine = run(t->openStream(Context::background()));
  const std::string head = "HTTP/1.1 200 OK\r\n", none, fields = "Content-Length: 5000\r\n\r\n";
  const std::string body(5000, 'b');
  std::array<asio::const_buffer, 4> pieces{asio::buffer(head), asio::buffer(none), asio::buffer(fields),
                                           asio::buffer(body)};
  std::size_t took = run([&]() -> Task<std::size_t> {
    AsyncStream s(mine);
    co_return co_await s.async_write_some(pieces, asio::use_awaitable);
  }());
  EXPECT_EQ(took, head.size() + fields.size() + body.size());
  mine->closeWrite();
  auto theirs = run(edge->acceptStream());
  EXPECT_EQ(run(readToEnd(theirs)), head + fields + body);
  t->close();
}

// An answer written and closed on the stream's own executor in one go, as
// the forwarder ends an exchange: the close comes before the written bytes
// leave, and the edge still gets every byte in order, then the end.
TEST_F(QuicTest, AnAnswerClosedAtOnceArrivesWholeBeforeItsEnd) {
  startServer();
  auto t = dial();
  auto edge = serverConn();
  struct Case {
    std::size_t bytes;
    bool wholeClose;  // close() rather than closeWrite()
  };
  for (const Case& c : {Case{64, true}, Case{64, false}, Case{5000, true}, Case{300 * 1024, true},
                        Case{300 * 1024, false}}) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, " << (c.wholeClose ? "close" : "closeWrite"));
    auto asked = run(edge->openStream());
    run(writeAll(asked, asio::buffer(std::string("ask"))));
    auto mine = run(t->acceptStream(Context::background()));
    std::string ask(3, '\0');
    run(readExactly(mine, asio::buffer(ask)));
    std::string answer(c.bytes, '\0');
    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>(patternByte(i));
    auto answered = asio::co_spawn(
        mine->executor(),
        [&]() -> Task<void> {
          co_await writeAll(mine, asio::buffer(answer));
          if (c.wholeClose)
            mine->close();
          else
            mine->closeWrite();
        },
        asio::use_future);
    EXPECT_EQ(run(readToEnd(asked)), answer);
    answered.get();
    asked->close();
    if (!c.wholeClose) mine->close();
  }
  t->close();
}

// One HTTP/1.1 exchange with chunked bodies: the requester half-closes after
// its request, the responder (accepted once the request's bytes arrive)
// answers on the same stream.
Task<std::string> askHttp(std::shared_ptr<Stream> stream) {
  AsyncStream s(stream);
  http::request<http::string_body> req{http::verb::post, "/upload", 11};
  req.set(http::field::host, "a.example");
  req.chunked(true);
  req.body() = std::string(100000, 'q');
  co_await http::async_write(s, req, asio::use_awaitable);
  stream->closeWrite();
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  co_await http::async_read(s, buf, res, asio::use_awaitable);
  EXPECT_TRUE(res.chunked());
  std::string answer = std::to_string(res.result_int()) + " " + res.body();
  co_return answer;
}

Task<std::string> serveHttp(Task<std::shared_ptr<Stream>> accept) {
  std::shared_ptr<Stream> stream = co_await std::move(accept);
  AsyncStream s(stream);
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(s, buf, req, asio::use_awaitable);
  http::response<http::string_body> res{http::status::created, 11};
  res.chunked(true);
  res.body() = "got " + std::to_string(req.body().size());
  co_await http::async_write(s, res, asio::use_awaitable);
  stream->close();
  std::string target(req.target());
  co_return target;
}

TEST_F(QuicTest, HttpOverStreamsInBothDirections) {
  startServer();
  auto t = dial();
  auto edge = serverConn();
  auto exchange = [&](std::shared_ptr<Stream> requester, Task<std::shared_ptr<Stream>> accept) {
    auto answer = asio::co_spawn(rt_.executor(), askHttp(requester), asio::use_future);
    auto target = asio::co_spawn(rt_.executor(), serveHttp(std::move(accept)), asio::use_future);
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get(), "201 got 100000");
    EXPECT_EQ(target.get(), "/upload");
  };
  exchange(run(t->openStream(Context::background())), edge->acceptStream());
  exchange(run(edge->openStream()), t->acceptStream(Context::background()));
  t->close();
}


TEST_F(QuicTest, LargeTransfersOutgrowTheInitialWindows) {
  // Beyond the 32 MiB connection window and the 16 MiB stream window.
  startServer();
  auto t = dial();
  transferBothWays(*t, *serverConn(), 40 * kMiB);
  t->close();
}

// The edge reads nothing of one stream, so its window closes and our side
// keeps a full send buffer of it; another stream's bytes still get through.
TEST_F(QuicTest, AStreamThePeerDoesNotReadHoldsUpNoOther) {
  QuicSettings edgeSettings;
  edgeSettings.streamWindow = 256 * 1024;
  edgeSettings.maxStreamWindow = 256 * 1024;
  startServer(edgeSettings);
  QuicSettings ours;
  ours.sendBuffer = 1 * kMiB;
  ours.connectionSendBuffer = 1 * kMiB;
  ours.streamSendFloor = 64 * 1024;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
  auto t = run(dialQuicWith(ctx, address(), false, ours));
  auto edge = serverConn();

  // The edge takes a window's worth, our side buffers the rest: the write
  // completes once the whole connection's send buffer is this stream's.
  auto stalled = run(t->openStream(Context::background()));
  std::string fill(256 * 1024 + 1 * kMiB, 's');
  run(writeAll(stalled, asio::buffer(fill)));
  auto unread = run(edge->acceptStream());

  auto other = run(t->openStream(Context::background()));
  auto sent = asio::co_spawn(rt_.executor(), sendPattern(other, 2 * kMiB), asio::use_future);
  auto theirs = run(edge->acceptStream());
  EXPECT_EQ(run(receivePattern(theirs)), 2 * kMiB);
  sent.get();
  t->close();
}

// Both ends seal and open their 1-RTT packets on the vector code, first
// keys and updated ones alike, and every byte still arrives.
TEST_F(QuicTest, PacketsSealOnTheVectorCodeAcrossKeyUpdates) {
  if (!aead::VectorAesGcm::available()) GTEST_SKIP() << "this CPU has no vector AES";
  startServer();
  auto t = dial();
  auto edge = serverConn();
  auto& ours = *static_cast<QuicTransport&>(*t).connection();
  transferBothWays(*t, *edge, 2 * kMiB);
  for (auto* c : {&ours, edge.get()}) {
    auto tally = c->protectionTally();
    EXPECT_EQ(tally.proved, 2u);  // one key each way
    EXPECT_EQ(tally.refused, 0u);
  }
  edge->updateKeys();
  transferBothWays(*t, *edge, 2 * kMiB);
  for (auto* c : {&ours, edge.get()}) {
    auto tally = c->protectionTally();
    EXPECT_EQ(tally.proved, 4u);
    EXPECT_EQ(tally.refused, 0u);
  }
  t->close();
}

TEST_F(QuicTest, LostPacketsAreRetransmitted) {
  startServer();
  auto t = dial();
  auto edge = serverConn();
  server_->setLoseEvery(11);
  transferBothWays(*t, *edge, 2 * kMiB);
  server_->setLoseEvery(0);
  t->close();
}

TEST_F(QuicTest, StreamLimitsAreExtendedAsStreamsClose) {
  // The edge opens far more streams than the 100 it may have open at once.
  constexpr int kStreams = 260;
  startServer();
  auto t = dial();
  auto edge = serverConn();
  auto pusher = asio::co_spawn(
      rt_.executor(),
      [edge]() -> Task<int> {
        int answered = 0;
        for (int i = 0; i < kStreams; ++i) {
          auto s = co_await edge->openStream();
          const std::string n = "n";
          co_await writeAll(s, asio::buffer(n));
          s->closeWrite();
          std::string reply = co_await readToEnd(s);
          answered += reply == "ack";
          s->close();
        }
        co_return answered;
      },
      asio::use_future);
  for (int i = 0; i < kStreams; ++i) {
    auto s = run(t->acceptStream(Context::background()));
    EXPECT_EQ(run(readToEnd(s)), "n");
    run(writeAll(s, asio::buffer(std::string("ack"))));
    s->close();
  }
  ASSERT_EQ(pusher.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(pusher.get(), kStreams);
  t->close();
}

TEST_F(QuicTest, OpenStreamWaitsForTheEdgesLimit) {
  QuicSettings edgeSettings;
  edgeSettings.maxIncomingStreams = 2;
  startServer(edgeSettings);
  auto t = dial();
  auto edge = serverConn();
  auto a = run(t->openStream(Context::background()));
  auto b = run(t->openStream(Context::background()));
  // A third waits until the context ends.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 100ms);
  EXPECT_EQ(errorText([&] { run(t->openStream(ctx)); }), "context deadline exceeded");

  // Finishing one stream on both sides frees a slot.
  auto waiting = asio::co_spawn(rt_.executor(), t->openStream(Context::background()), asio::use_future);
  run(writeAll(a, asio::buffer(std::string("bye"))));
  a->close();
  auto seen = run(edge->acceptStream());
  EXPECT_EQ(run(readToEnd(seen)), "bye");
  seen->close();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto c = waiting.get();
  EXPECT_EQ(c->streamId(), 8u);
  t->close();
}

TEST_F(QuicTest, StreamContextEndsWhenThePeerResetsOrStops) {
  startServer();
  auto t = dial();
  auto edge = serverConn();

  // The edge resets its sending side: our reads fail, the context ends.
  auto reset = run(t->openStream(Context::background()));
  run(writeAll(reset, asio::buffer(std::string("r"))));
  auto resetPeer = std::dynamic_pointer_cast<QuicStream>(run(edge->acceptStream()));
  ASSERT_TRUE(resetPeer);
  resetPeer->cancelWrite(7);
  EXPECT_THROW(run(readToEnd(reset)), boost::system::system_error);
  EXPECT_TRUE(reset->context().done());

  // The edge asks us to stop sending: writes fail, the context ends.
  auto stopped = run(t->openStream(Context::background()));
  run(writeAll(stopped, asio::buffer(std::string("s"))));
  auto stopPeer = std::dynamic_pointer_cast<QuicStream>(run(edge->acceptStream()));
  ASSERT_TRUE(stopPeer);
  stopPeer->cancelRead(5);
  auto failure = run([stopped]() -> Task<std::string> {
    std::string block(16 * 1024, 'w');
    for (int i = 0; i < 100000; ++i) {
      AsyncStream as(stopped);
      auto r = co_await asio::async_write(as, asio::buffer(block), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(r)) co_return std::get<0>(r).message();
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    co_return std::string("never failed");
  }());
  EXPECT_EQ(failure, boost::system::error_code(asio::error::broken_pipe).message());
  EXPECT_TRUE(stopped->context().done());
  // The other direction of the stopped stream still works.
  run(writeAll(stopPeer, asio::buffer(std::string("still here"))));
  stopPeer->closeWrite();
  EXPECT_EQ(run(readToEnd(stopped)), "still here");
  t->close();
}

TEST_F(QuicTest, ClosingTellsThePeerWithCodeZero) {
  startServer();
  auto t = dial();
  auto edge = serverConn();
  auto pending = asio::co_spawn(rt_.executor(), t->acceptStream(Context::background()), asio::use_future);
  auto peerWait = asio::co_spawn(rt_.executor(), edge->acceptStream(), asio::use_future);
  t->close();
  t->close();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(errorText([&] { pending.get(); }), "Application error 0x0 (local)");
  ASSERT_EQ(peerWait.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(errorText([&] { peerWait.get(); }), "Application error 0x0 (remote)");
  EXPECT_EQ(errorText([&] { run(t->openStream(Context::background())); }), "Application error 0x0 (local)");
}

TEST_F(QuicTest, DialFailures) {
  startServer();
  // Nothing answers: the context bounds the handshake.
  server_->setDropPackets(true);
  EXPECT_EQ(dialError(address(), false, 200ms), "context deadline exceeded");
  server_->setDropPackets(false);

  server_->setAlpn("something-else");
  EXPECT_EQ(dialError(address(), false), "CRYPTO_ERROR 0x178 (remote): No supported application protocol could be negotiated");
  server_->setAlpn(kAlpn);

  // The certificate is checked against the system store plus the extra CA
  // file; an unrelated CA does not make it trusted, development mode does
  // not check.
  ::setenv(kCaFileEnv, certs_.otherCaFile().c_str(), 1);
  auto untrusted = dialError(address(), false);
  EXPECT_TRUE(untrusted.starts_with("CRYPTO_ERROR 0x12a (local): ")) << untrusted;
  EXPECT_NE(untrusted.find("NOT trusted"), std::string::npos) << untrusted;
  EXPECT_NO_THROW(dial(true)->close());
  ::setenv(kCaFileEnv, (certs_.dir() + "/missing.pem").c_str(), 1);
  EXPECT_TRUE(dialError(address(), false).starts_with("Load CA file"));
  ::setenv(kCaFileEnv, certs_.caFile().c_str(), 1);

  // The name checked is the host part of the address.
  EXPECT_NO_THROW(run(dialQuic(Context::background(), "localhost:" + std::to_string(server_->port()), "k", false))->close());
  EXPECT_EQ(dialError("127.0.0.1", false), "address 127.0.0.1: missing port in address");
}

// Packets go nowhere, so nothing the connection waits for ever comes.
struct NowhereSink : DatagramSink {
  bool send(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t) override { return true; }
  std::size_t maxBatch() const override { return 1; }
  void waitWritable(std::function<void()>) override {}
  void shutdown() override {}
};

// A wait started from another executor reaches the connection through a
// post; a cancellation emitted before the connection's executor has run it
// must still end it.
TEST(QuicWaits, ACancellationThatComesBeforeTheWaitReachesTheConnectionEndsIt) {
  struct Case {
    const char* name;
    std::function<Task<void>(Connection&)> wait;
  };
  const std::vector<Case> cases = {
      {"handshake", [](Connection& c) { return c.handshake(); }},
      {"accepting a stream", [](Connection& c) -> Task<void> { co_await c.acceptStream(); }},
      {"opening a stream", [](Connection& c) -> Task<void> { co_await c.openStream(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context caller, connectionLoop;
    SocketAddress local, remote;
    asio::ip::udp::endpoint here(asio::ip::address_v4::loopback(), 40000), there(asio::ip::address_v4::loopback(), 40001);
    std::memcpy(&local.storage, here.data(), here.size());
    local.len = static_cast<socklen_t>(here.size());
    std::memcpy(&remote.storage, there.data(), there.size());
    remote.len = static_cast<socklen_t>(there.size());
    auto conn = Connection::client(asio::make_strand(connectionLoop), {local, remote},
                                   makeClientTlsSession({"edge.test", false, ""}), std::make_shared<NowhereSink>(),
                                   QuicSettings{});
    std::optional<std::string> ended;
    asio::co_spawn(
        caller,
        [&]() -> Task<void> {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer now(caller, std::chrono::steady_clock::now());
          try {
            co_await (c.wait(*conn) || now.async_wait(asio::use_awaitable));
            ended = "";
          } catch (const std::exception& e) {
            ended = e.what();
          }
        },
        asio::detached);
    // The timer wins and cancels the wait before the connection's executor
    // has run anything.
    caller.run_for(50ms);
    connectionLoop.run_for(50ms);
    caller.run_for(50ms);
    EXPECT_EQ(ended, std::optional<std::string>("")) << "the wait was left parked";
    conn->close(0, "");
    connectionLoop.run_for(50ms);
    caller.run_for(50ms);
  }
}

TEST_F(QuicTest, ForceSshOnlyInDevelopmentModeAndOnlyForOne) {
  startServer();
  struct Case {
    const char* value;  // null: unset
    bool devMode;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"1", true, true},  {"1", false, false},   {"true", true, false},
      {"11", true, false}, {"", true, false},    {nullptr, true, false},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv(kForceSshEnv, c.value, 1);
    else
      ::unsetenv(kForceSshEnv);
    auto err = dialError(address(), c.devMode);
    if (c.skipped)
      EXPECT_EQ(err, "QUIC skipped by WENDRIFT_DEV_FORCE_SSH");
    else
      EXPECT_EQ(err, "") << (c.value ? c.value : "(unset)") << " dev=" << c.devMode;
  }
  // Only the dials that went ahead reached the edge.
  EXPECT_EQ(server_->attempts(), 5u);
}

TEST_F(QuicTest, KeepAliveHoldsAnIdleConnection) {
  QuicSettings quick;
  // Margins wide enough for a loaded machine: keep-alives every 100 ms,
  // silence for three idle periods.
  quick.idleTimeout = 500ms;
  quick.keepAlive = 100ms;
  startServer(quick);
  auto t = run(dialQuicWith(Context::background(), address(), false, quick));
  auto edge = serverConn();
  run(async::sleep(Context::background(), 1500ms));
  EXPECT_FALSE(edge->closed());
  auto s = run(t->openStream(Context::background()));
  run(writeAll(s, asio::buffer(std::string("alive"))));
  s->closeWrite();
  EXPECT_EQ(run(readToEnd(run(edge->acceptStream()))), "alive");

  // Without traffic from the edge the idle time-out ends the connection.
  server_->setDropPackets(true);
  auto ended = asio::co_spawn(rt_.executor(), t->acceptStream(Context::background()), asio::use_future);
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(errorText([&] { ended.get(); }), "timeout: no recent network activity");
}

}  // namespace
}  // namespace wendrift::tunnel::quic
