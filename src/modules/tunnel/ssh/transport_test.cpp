// The SSH transport end to end over loopback TLS against our own server.

#include <condition_variable>
#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "modules/tunnel/ssh/dial.hpp"
#include "modules/tunnel/ssh/link.hpp"
#include "modules/tunnel/ssh/server_session.hpp"
#include "modules/tunnel/ssh/ssh_transport.hpp"
#include "modules/tunnel/ssh/test_support.hpp"

namespace wendrift::tunnel::ssh {
namespace {

using namespace testing;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The password Edge::serve accepts for the user "tunnel", and the one dial() sends by default.
constexpr const char* kKey = "account-key-1";

// A stand-in edge: TLS with a chosen ALPN answer, then our SSH server.
class Edge {
 public:
  struct Options {
    std::string alpn = "tunnel";  // empty: select none
    bool speakSsh = true;
    std::uint32_t windowSize = 2 * 1024 * 1024;
  };

  // Port 0 lets the system choose a free port, which address() reads back from the acceptor.
  Edge(async::Runtime& rt, const TempDir& dir, Options o)
      : opts_(std::move(o)), tls_(ssl::context::tls_server), acceptor_(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain_file((dir / "tls.crt").string());
    tls_.use_private_key_file((dir / "tls.key").string(), ssl::context::pem);
    // OpenSSL keeps the raw this pointer for each later handshake, so an Edge must stay at one
    // address for its whole life.
    SSL_CTX_set_alpn_select_cb(tls_.native_handle(), &Edge::selectAlpn, this);
    hostKey_ = std::make_shared<crypto::Ed25519>(crypto::Ed25519::generate());
    asio::co_spawn(rt.executor(), acceptLoop(), asio::detached);
  }
  ~Edge() {
    boost::system::error_code ec;
    // A pending accept then completes with an error, on which acceptLoop returns without using the
    // Edge again.
    acceptor_.close(ec);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Waits until n clients began SSH on an edge that never answers it.
  void waitSilentClients(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_.size() >= n; });
  }

  // Closes every connection the edge served and waits until each has ended:
  // a connection that ends only after the runtime stopped keeps the tasks
  // waiting on it, and they keep it.
  void closeAll(async::Runtime& rt) {
    // The list is taken out under the lock but closed outside it, because waiting for an end
    // blocks while serve() may need mu_. A repeated call finds only sessions added since.
    std::vector<std::shared_ptr<ServerSession>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(all_);
    }
    for (auto& s : all) {
      s->close();
      run(rt, s->connection()->waitEnded());
    }
  }

  // The next client that finished its handshake.
  std::shared_ptr<ServerSession> next() {
    // Sessions come in the order their handshakes finished, not the order of dialling. There is no
    // time limit: without a successful client this blocks.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !sessions_.empty(); });
    auto s = sessions_.front();
    sessions_.pop_front();
    return s;
  }

 private:
  static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg) {
    auto* self = static_cast<Edge*>(arg);
    if (self->opts_.alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
    // The client's list holds names, each preceded by a length byte. For the single entry
    // 6,"tunnel", i = 0 compares the six bytes from in + 1; the next i is 0 + 1 + 6 = 7, which
    // equals inlen and ends the loop.
    for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == self->opts_.alpn) {
        *out = in + i + 1;
        *outlen = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    // NOACK lets TLS complete without a chosen protocol, which leaves it to the client to notice
    // and refuse.
    return SSL_TLSEXT_ERR_NOACK;
  }

  Task<void> acceptLoop() {
    for (;;) {
      tcp::socket socket(acceptor_.get_executor());
      boost::system::error_code ec;
      std::tie(ec) = co_await acceptor_.async_accept(socket, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each client gets its own coroutine, so one that is slow in its handshake does not hold up
      // the next accept.
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  Task<void> serve(tcp::socket socket) {
    auto stream = std::make_unique<TlsStream>(std::move(socket), tls_);
    try {
      co_await stream->handshake(ssl::stream_base::server);
    } catch (const std::exception&) {
      // A client that fails TLS is recorded nowhere; dropping the stream closes its socket.
      co_return;
    }
    if (!opts_.speakSsh) {
      // Counted once the client's SSH version arrives: it is past TLS.
      char first[8];
      try {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, std::size_t)>(
            [raw = stream.get(), buf = asio::buffer(first)](auto handler) {
              // Completing on the handler's own executor resumes this coroutine where it was
              // running before.
              auto ex = asio::get_associated_executor(handler);
              // The handler can only be moved, while the std::function behind Callback needs
              // something copyable, so the lambda shares it through a pointer.
              auto h = std::make_shared<decltype(handler)>(std::move(handler));
              raw->asyncReadSome(buf, ex, [h](boost::system::error_code ec, std::size_t n) { std::move(*h)(ec, n); });
            },
            asio::use_awaitable);
      } catch (const std::exception&) {
      }
      // Holding the stream keeps the socket open, so the client goes on waiting for an SSH answer
      // instead of seeing the connection end.
      std::lock_guard lock(mu_);
      held_.push_back(std::move(stream));
      cv_.notify_all();
      co_return;
    }
    ServerOptions so;
    so.hostKey = hostKey_;
    so.checkPassword = [](const std::string& u, const std::string& p) { return u == "tunnel" && p == kKey; };
    so.windowSize = opts_.windowSize;
    auto session = std::make_shared<ServerSession>(makeLink(std::move(stream)), so);
    {
      std::lock_guard lock(mu_);
      // Registered before the handshake, so closeAll also reaches sessions that failed or are
      // still in the middle of it.
      all_.push_back(session);
    }
    try {
      co_await session->handshake();
    } catch (...) {
      // A refused client, for instance one with a wrong key, never enters sessions_, so next()
      // yields authenticated sessions only.
      co_return;
    }
    std::lock_guard lock(mu_);
    sessions_.push_back(session);
    cv_.notify_all();
  }

  Options opts_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const crypto::Ed25519> hostKey_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ServerSession>> sessions_;
  std::vector<std::shared_ptr<ServerSession>> all_;
  std::vector<std::unique_ptr<TlsStream>> held_;
};

class SshTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate is its own CA, so one file serves the edge as its chain and the client as
    // its trust root. The variable is set for each test anew, which also undoes the unsetenv in
    // DialFailureTexts.
    makeCertificate(dir_);
    ::setenv("WENDRIFT_CA_FILE", (dir_ / "tls.crt").c_str(), 1);
    rt_.start();
  }
  void TearDown() override {
    // Clients go first, then the edge, then the runtime, because waitEnded needs running threads
    // to complete on.
    for (auto& c : clients_) {
      c->close();
      run(rt_, c->waitEnded());
    }
    clients_.clear();
    if (edge_) edge_->closeAll(rt_);
    edge_.reset();
    rt_.stop();
  }
  // A second call ends the former edge's sessions and destroys it, so references returned earlier
  // become invalid. Client connections made to it stay in clients_ until TearDown.
  Edge& edge(Edge::Options o = {}) {
    if (edge_) edge_->closeAll(rt_);
    edge_ = std::make_unique<Edge>(rt_, dir_, std::move(o));
    return *edge_;
  }
  // The test's transports end before the runtime stops (see Edge::closeAll).
  std::shared_ptr<Transport> kept(std::shared_ptr<Transport> t) {
    // Only the connection is kept, not the transport. Otherwise the tests that watch a dropped
    // transport disappear would never see its last reference go.
    clients_.push_back(std::static_pointer_cast<SshTransport>(t)->connection());
    return t;
  }
  std::shared_ptr<Transport> dial(const std::string& key = kKey, Context ctx = Context::background()) {
    // Needs an earlier call of edge(), whose address it dials.
    return kept(run(rt_, dialSsh(ctx, edge_->address(), key, false)));
  }
  std::string dialError(const std::string& address, const std::string& key = kKey, bool dev = false,
                        Context ctx = Context::background()) {
    try {
      // A dial that unexpectedly succeeds is still registered, so TearDown can end its connection.
      kept(run(rt_, dialSsh(ctx, address, key, dev)));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  // Opens a stream from the daemon's side while the edge accepts it.
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> openPair(Transport& t, ServerSession& server) {
    // run() blocks its thread, so the accepting side waits on a second one and neither end has to
    // finish before the other starts.
    auto peer = std::async(std::launch::async, [&] { return run(rt_, server.acceptStream()); });
    auto s = run(rt_, t.openStream(Context::background()));
    return {s, peer.get()};
  }

  // size bytes from the daemon's side to an edge with these options, echoed
  // back, arrive whole both ways.
  void echoesIntact(Edge::Options o, std::size_t size) {
    auto& e = edge(std::move(o));
    auto t = dial();
    auto server = e.next();
    auto [up, serverUp] = openPair(*t, *server);
    // The echo must already be running while the data is sent, since sendAndReceive returns only
    // after the edge has ended its direction.
    auto echoed = std::async(std::launch::async, [&] { return run(rt_, echo(serverUp)); });
    auto got = run(rt_, sendAndReceive(up, pattern(size)));
    EXPECT_EQ(echoed.get(), size);
    ASSERT_EQ(got.size(), size);
    EXPECT_EQ(hexDigest(got), hexDigest(pattern(size)));
    t->close();
  }

  // Members are destroyed from the bottom up, so edge_, which works on the executor of rt_, goes
  // before the runtime does.
  TempDir dir_;
  async::Runtime rt_{2, 1};
  std::unique_ptr<Edge> edge_;
  std::vector<std::shared_ptr<Connection>> clients_;
};

TEST_F(SshTransportTest, StreamsBothWaysNumberedAcrossDirections) {
  auto& e = edge();
  DialFunc dialFunc = dialSsh;  // the shape the edge racer holds
  auto t = kept(run(rt_, dialFunc(Context::background(), e.address(), kKey, false)));
  EXPECT_EQ(t->type(), "ssh");
  EXPECT_EQ(t->remoteAddr(), e.address());
  auto server = e.next();
  auto [control, serverControl] = openPair(*t, *server);
  EXPECT_EQ(control->streamId(), 1u);

  // This can finish before acceptStream is called: the router accepts the channel by itself and
  // leaves the stream in the queue.
  auto fromEdge = run(rt_, server->openStream());
  auto accepted = run(rt_, t->acceptStream(Context::background()));
  EXPECT_EQ(accepted->streamId(), 2u);
  auto [third, serverThird] = openPair(*t, *server);
  EXPECT_EQ(third->streamId(), 3u);

  // Data crosses each stream independently in both directions.
  std::shared_ptr<Stream> sc = serverControl, fe = fromEdge, st = serverThird;
  auto echoes = std::async(std::launch::async, [&] { return run(rt_, echo(sc)) + run(rt_, echo(st)); });
  EXPECT_EQ(run(rt_, sendAndReceive(control, pattern(1000))), pattern(1000));
  EXPECT_EQ(run(rt_, sendAndReceive(third, pattern(70000))), pattern(70000));
  auto edgeEcho = std::async(std::launch::async, [&] { return run(rt_, sendAndReceive(fe, pattern(5000))); });
  // Here the roles are swapped: the edge sends and the daemon's side echoes, so the accepted
  // stream is tested both ways as well.
  EXPECT_EQ(run(rt_, echo(accepted)), 5000u);
  EXPECT_EQ(edgeEcho.get(), pattern(5000));
  // Both echoes together: 1000 + 70000 bytes.
  EXPECT_EQ(echoes.get(), 71000u);
  t->close();
}

TEST_F(SshTransportTest, LargeTransfersRespectSmallWindows) {
  Edge::Options o;
  o.windowSize = 64 * 1024;  // the client's window stays at its default
  // 24 MiB is 384 windows of 64 KiB, so the upload can finish only if the edge keeps granting
  // more. The extra 123 bytes leave a last piece that does not fill a window.
  echoesIntact(o, 24 * 1024 * 1024 + 123);
}

// A window far above what may wait for the link: writes are held back
// until the link drains, and each held write goes on once it has.
TEST_F(SshTransportTest, WritesHeldForTheLinkGoOnWhenItDrains) {
  Edge::Options o;
  o.windowSize = 32 * 1024 * 1024;
  // The size exceeds two full windows by 7 bytes, so the window has to be extended here too.
  echoesIntact(o, 64 * 1024 * 1024 + 7);
}

// Reads smaller and larger than a channel packet, some waiting as a packet
// is opened and some not: the bytes arrive whole and in order.
TEST_F(SshTransportTest, ReadsOfAnySizeGetTheBytesWholeAndInOrder) {
  auto& e = edge();
  auto t = dial();
  auto server = e.next();
  // 524299 bytes are not a multiple of any read size below: reads of 7 leave 6 over, and reads of
  // 64 KiB leave 11.
  const auto data = pattern(512 * 1024 + 11);
  for (std::size_t readSize : {std::size_t{7}, std::size_t{1000}, std::size_t{64 * 1024}, std::size_t{300 * 1024 + 3}}) {
    // Each size needs a fresh pair, because the writer's EOF ends that direction for good.
    auto streams = openPair(*t, *server);
    // The reader has its own thread because run() below blocks this one until the whole pattern is
    // written.
    auto reader = std::async(std::launch::async, [&, s = streams.first] { return run(rt_, readAll(s, readSize)); });
    run(rt_, writeAll(streams.second, data, true));
    auto got = reader.get();
    ASSERT_EQ(got.size(), data.size()) << readSize;
    EXPECT_EQ(hexDigest(got), hexDigest(data)) << readSize;
  }
  t->close();
}

TEST_F(SshTransportTest, EofHalfClosesAndPeerCloseEndsTheStream) {
  auto& e = edge();
  auto t = dial();
  auto server = e.next();
  auto [s, peer] = openPair(*t, *server);

  s->closeWrite();
  EXPECT_TRUE(run(rt_, readAll(peer)).empty());  // EOF arrives, nothing else
  // Reading on from the half-closed side still works.
  run(rt_, writeAll(peer, pattern(300), false));
  Bytes buf(300);
  AsyncStream as(s);
  // The peer sent no EOF, so readAll would wait forever; async_read stops after exactly 300 bytes.
  // The lambda's captures stay valid because run() blocks until the coroutine is done.
  run(rt_, [&]() -> Task<void> { co_await asio::async_read(as, asio::buffer(buf), asio::use_awaitable); }());
  EXPECT_EQ(buf, pattern(300));
  // Ending the own direction alone must not end the stream; its context ends later, after the
  // peer's close.
  EXPECT_FALSE(s->context().done());

  peer->close();
  // To the reader, the peer's close looks like a normal end of data, not an error.
  EXPECT_TRUE(run(rt_, readAll(s)).empty());
  run(rt_, async::waitDone(s->context()));  // ends once the peer closed the channel
  // Waiting for the context first makes the outcome certain: a write started before the close
  // arrived could still succeed.
  auto [ec, n] = run(rt_, [&]() -> Task<std::tuple<boost::system::error_code, std::size_t>> {
    co_return co_await as.async_write_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  }());
  EXPECT_EQ(ec, asio::error::broken_pipe);
  s->close();
  // Closing an already closed stream must have no effect.
  s->close();
  t->close();
}

TEST_F(SshTransportTest, ACancelledReadLosesNothing) {
  auto& e = edge();
  auto t = dial();
  auto server = e.next();
  auto [s, peer] = openPair(*t, *server);
  AsyncStream as(s);
  Bytes buf(100);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The cancel below may come before or after the read has started; the message expected is the
  // same in both cases.
  auto pending = std::async(std::launch::async, [&, c = ctx] {
    try {
      run(rt_, async::withContext(c, [&]() -> Task<std::size_t> {
            co_return co_await as.async_read_some(asio::buffer(buf), asio::use_awaitable);
          }()));
      return std::string("read");
    } catch (const std::exception& ex) {
      return std::string(ex.what());
    }
  });
  cancel();
  // Waiting here makes sure the cancelled read is over before any data is sent.
  EXPECT_EQ(pending.get(), "context canceled");
  run(rt_, writeAll(peer, pattern(100), true));
  // All 100 bytes must reach this new read. A cancelled read still active underneath would have
  // taken them into buf.
  EXPECT_EQ(run(rt_, readAll(s)), pattern(100));
  t->close();
}

TEST_F(SshTransportTest, RefusesOtherChannelTypesAndAnswersRequests) {
  auto& e = edge();
  auto t = dial();
  auto server = e.next();
  for (std::string type : {"direct-tcpip", "session", "x11"}) {
    try {
      run(rt_, server->openStream(type));
      ADD_FAILURE() << type << " accepted";
    } catch (const std::exception& ex) {
      // Reason 3 is the SSH protocol's code for an unknown channel type. The text after it is the
      // one routeChannels passes to reject.
      EXPECT_EQ(std::string(ex.what()), "channel open refused (reason 3): unknown channel type: " + type);
    }
  }
  // Global requests are granted, channel requests refused.
  EXPECT_TRUE(run(rt_, server->globalRequest("keepalive@openssh.com", true)));
  auto fromEdge = run(rt_, server->openStream());
  auto accepted = run(rt_, t->acceptStream(Context::background()));
  // The three refused channels took no numbers, so the first accepted one is 1.
  EXPECT_EQ(accepted->streamId(), 1u);
  EXPECT_FALSE(run(rt_, fromEdge->request("exec", true)));
  t->close();
}

TEST_F(SshTransportTest, CloseIsOnceAndEndsAcceptAndOpen) {
  auto& e = edge();
  auto t = dial();
  auto server = e.next();
  auto pending = std::async(std::launch::async, [&] {
    try {
      run(rt_, t->acceptStream(Context::background()));
      return std::string("accepted");
    } catch (const std::exception& ex) {
      return std::string(ex.what());
    }
  });
  // Streams opened from this side never enter the accept queue, so the pending accept keeps
  // waiting until close().
  auto [s, peer] = openPair(*t, *server);
  t->close();
  t->close();
  // The text is the same whether close() wakes a waiting accept or the accept only starts
  // afterwards.
  EXPECT_EQ(pending.get(), "SSH transport closed");
  // Two rounds show that the closed state lasts and is not used up by the first failing call.
  for (int i = 0; i < 2; ++i) {
    try {
      run(rt_, t->acceptStream(Context::background()));
      ADD_FAILURE();
    } catch (const std::exception& ex) {
      // Callers can recognise the sentinel itself and need not compare the text.
      EXPECT_TRUE(is(ex, kTransportClosed));
      EXPECT_STREQ(ex.what(), "SSH transport closed");
    }
    try {
      run(rt_, t->openStream(Context::background()));
      ADD_FAILURE();
    } catch (const std::exception& ex) {
      EXPECT_STREQ(ex.what(), "SSH transport closed");
    }
  }
  // The stream died with its transport.
  run(rt_, async::waitDone(s->context()));
}

TEST_F(SshTransportTest, AClosedTransportIsFreed) {
  auto& e = edge();
  auto t = dial();
  auto server = e.next();
  std::weak_ptr<Transport> weak = t;
  {
    // Streams of both directions exist when the transport closes and leave scope before the check,
    // so neither kind may keep it alive.
    auto [s, peer] = openPair(*t, *server);
    auto fromEdge = run(rt_, server->openStream());
    auto accepted = run(rt_, t->acceptStream(Context::background()));
    t->close();
  }
  t.reset();
  // Teardown finishes on the runtime's threads.
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The polling above sleeps at most 500 times for 2 ms, so a transport that is never freed fails
  // the test after roughly a second.
  EXPECT_TRUE(weak.expired());
}

TEST_F(SshTransportTest, ADroppedTransportClosesItsConnection) {
  auto& e = edge();
  auto t = dial();
  auto server = e.next();
  std::weak_ptr<Transport> weak = t;
  t.reset();
  // Checked at once, without polling: the idle router holds a weak reference only, so t was the
  // last owner and the destructor has already run.
  EXPECT_TRUE(weak.expired());
  // The edge sees the connection end instead of keeping it open.
  run(rt_, async::withTimeout(std::chrono::seconds(30), server->connection()->waitEnded()));
}

TEST_F(SshTransportTest, EdgeGoingAwayEndsTheTransport) {
  auto& e = edge();
  // The cast gives access to context(), which is a member of SshTransport.
  auto t = std::static_pointer_cast<SshTransport>(dial());
  auto server = e.next();
  server->close();
  // The end of the connection cancels the transport's context through the onEnded callback,
  // without any close() on this side.
  run(rt_, async::waitDone(t->context()));
  try {
    run(rt_, t->acceptStream(Context::background()));
    ADD_FAILURE();
  } catch (const std::exception& ex) {
    EXPECT_STREQ(ex.what(), "SSH transport closed");
  }
  // This is the first close() here, as the connection's end does not go through closeOnce_. It
  // must cope with a connection that is already gone.
  t->close();
}

TEST_F(SshTransportTest, AcceptStreamEndsWithTheCallersContext) {
  edge();
  auto t = dial();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto pending = std::async(std::launch::async, [&] {
    try {
      run(rt_, t->acceptStream(ctx));
      return std::string("accepted");
    } catch (const std::exception& ex) {
      return std::string(ex.what());
    }
  });
  cancel();
  // The caller's own cancellation keeps its own text; "SSH transport closed" would wrongly suggest
  // that the transport had ended.
  EXPECT_EQ(pending.get(), "context canceled");
  t->close();
}

TEST_F(SshTransportTest, DialFailureTexts) {
  {
    Edge::Options o;
    // The edge then selects no protocol, TLS still succeeds, and the refusal comes from the
    // client's own check.
    o.alpn = "";
    edge(o);
    EXPECT_EQ(dialError(edge_->address()), "Edge did not negotiate the tunnel protocol (got \"\")");
  }
  edge();
  // TLS succeeds here and checkPassword refuses, hence the handshake prefix rather than "Dial
  // TLS".
  EXPECT_EQ(dialError(edge_->address(), "wrong-key"), "SSH handshake: SSH authentication failed: password refused");
  EXPECT_EQ(dialError("127.0.0.1"), "Edge address: address 127.0.0.1: missing port in address");
  // An IPv6 address without brackets cannot be split into host and port.
  EXPECT_EQ(dialError("::1:443"), "Edge address: address ::1:443: too many colons in address");

  // Nobody listens on a port just released.
  unsigned short freePort;
  {
    tcp::acceptor a(rt_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    // The port is read while the acceptor still holds it; the end of the block releases it again.
    freePort = a.local_endpoint().port();
  }
  auto refused = dialError("127.0.0.1:" + std::to_string(freePort));
  // Only the start is compared, because the rest of the message is the system's own text.
  EXPECT_EQ(refused.rfind("Dial TLS: dial tcp 127.0.0.1:" + std::to_string(freePort) + ": ", 0), 0u) << refused;

  // An untrusted certificate fails unless in development mode.
  ::unsetenv("WENDRIFT_CA_FILE");
  auto untrusted = dialError(edge_->address());
  EXPECT_EQ(untrusted.rfind("Dial TLS: ", 0), 0u) << untrusted;
  EXPECT_NE(untrusted.find("certificate verify failed"), std::string::npos) << untrusted;
  // The same edge with the same certificate is accepted once development mode is on.
  EXPECT_EQ(dialError(edge_->address(), kKey, true), "no error");
}

TEST_F(SshTransportTest, ContextEndingDuringSshHandshake) {
  Edge::Options o;
  o.speakSsh = false;  // TLS completes, SSH never answers
  edge(o);
  // Long enough for TLS on a loaded machine; SSH never completes.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(1));
  // The prefix shows that TLS was complete when the deadline struck.
  EXPECT_EQ(dialError(edge_->address(), kKey, false, ctx), "SSH handshake: context deadline exceeded");
  auto [ctx2, cancel2] = Context::withCancel(Context::background());
  auto pending = std::async(std::launch::async, [&, c = ctx2] { return dialError(edge_->address(), kKey, false, c); });
  // The edge still holds the client that timed out above, so a count of 2 means the second one is
  // past TLS too. Cancelling earlier could end the dial in its TLS phase, with a different text.
  edge_->waitSilentClients(2);
  cancel2();
  EXPECT_EQ(pending.get(), "SSH handshake: context canceled");
}

}  // namespace
}  // namespace wendrift::tunnel::ssh
