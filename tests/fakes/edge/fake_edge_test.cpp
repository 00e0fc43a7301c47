/*
 * Drives a FakeEdge from the daemon's side, using the real QUIC and SSH dialers, with each test
 * run once per transport. The fixture starts a runtime and an edge; connect() then dials, opens
 * the control stream and exchanges the connect messages, and must come before send, receive and
 * registerTunnel, which use the codec it stores. Test code stays on the test's own thread and
 * waits for coroutines through run().
 */
#include "fakes/edge/fake_edge.hpp"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "base/async.hpp"
#include "fakes/edge/test_ca.hpp"
#include "modules/tunnel/quic/dial.hpp"
#include "modules/tunnel/ssh/dial.hpp"
#include "modules/tunnel/wire/frame_header.hpp"
#include "modules/tunnel/wire/stream_io.hpp"

namespace wendrift::fakes {
namespace {

namespace asio = boost::asio;
namespace wire = tunnel::wire;
using namespace std::chrono_literals;

// Every test runs over both transports of the edge.
struct Transport {
  std::string name;
  tunnel::DialFunc dial;
  // A member pointer, so the choice of listener address stays data: address for QUIC, sshAddress
  // for SSH.
  std::string (FakeEdge::*address)() const;
};

const Transport kQuic{"quic", tunnel::quic::dialQuic, &FakeEdge::address};
const Transport kSsh{"ssh", tunnel::ssh::dialSsh, &FakeEdge::sshAddress};

class FakeEdgeTest : public ::testing::TestWithParam<Transport> {
 protected:
  // The CA file is put in the environment before a dial can take place, and the runtime runs
  // before the edge spawns work on it.
  FakeEdgeTest() : rt_(2) {
    ::setenv(tunnel::quic::kCaFileEnv, certs_.caFile().c_str(), 1);
    rt_.start();
    edge_ = std::make_shared<FakeEdge>(rt_.executor(), FakeEdge::Options{certs_.certFile(), certs_.keyFile(), {}});
    edge_->start();
  }
  ~FakeEdgeTest() override {
    if (transport_) transport_->close();
    edge_->stop();
    // Let the closes run before the threads stop, so nothing is left parked.
    std::this_thread::sleep_for(50ms);
    rt_.stop();
  }
  // Blocks the calling thread, so it must not be called from a coroutine on the runtime. The
  // task's exception is rethrown by get(), which the tests' try blocks depend on; a hang becomes a
  // failure after 60 seconds.
  template <class T>
  T run(tunnel::Task<T> t) {
    auto f = asio::co_spawn(rt_.executor(), std::move(t), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("test task hung");
    return f.get();
  }
  // A daemon's side: transport, control stream and the connect exchange.
  std::string address() const { return ((*edge_).*GetParam().address)(); }
  tunnel::Task<std::shared_ptr<tunnel::Transport>> dial(Context ctx, const std::string& key) {
    return GetParam().dial(ctx, address(), key, false);
  }
  // The status is returned unchecked, so refused connects can be examined too. Calling it again
  // replaces transport_ and codec_. The 10 second limit covers the dial alone.
  wire::ConnectResponse connect(const std::string& key = "acct-key") {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
    transport_ = run(dial(ctx, key));
    EXPECT_EQ(transport_->type(), GetParam().name);
    codec_ = std::make_shared<wire::ControlCodec>(run(transport_->openStream(Context::background())));
    send(wire::newEnvelope(wire::msg::kConnect, wire::kConnectRequestId, wire::ConnectRequest{1, key, "1.3.1", "linux"}));
    return wire::decodePayload<wire::ConnectResponse>(receive());
  }
  void send(wire::Envelope e) { run(codec_->send(std::move(e))); }
  wire::Envelope receive() { return run(codec_->receive()); }
  wire::Envelope registerTunnel(const std::string& url) {
    send(wire::newEnvelope(wire::msg::kTunnelRegister, wire::registerRequestId(url),
                           wire::TunnelRegisterRequest{"otp", "", url}));
    return receive();
  }

  // Members are destroyed in reverse, so the codec, transport and edge go before the runtime they
  // run on, and the certificates last.
  TestCertificates certs_;
  async::Runtime rt_;
  std::shared_ptr<FakeEdge> edge_;
  std::shared_ptr<tunnel::Transport> transport_;
  std::shared_ptr<wire::ControlCodec> codec_;
};

TEST_P(FakeEdgeTest, AnswersTheControlProtocol) {
  auto hello = connect();
  EXPECT_EQ(hello.status, "ok");
  // Already recorded at this point, as the edge stores an envelope before it answers.
  auto seen = edge_->received().at(0);
  EXPECT_EQ(seen.type, "connect");
  EXPECT_EQ(wire::decodePayload<wire::ConnectRequest>(seen).credential, "acct-key");

  auto ok = registerTunnel("a.edge.test");
  EXPECT_EQ(ok.type, "tunnel_registered");
  EXPECT_EQ(ok.requestId, "reg_a.edge.test");
  EXPECT_EQ(wire::decodePayload<wire::TunnelRegisteredResponse>(ok).tunnelUrl, "a.edge.test");

  edge_->renameUrl("b.edge.test", "B-renamed.edge.test");
  EXPECT_EQ(wire::decodePayload<wire::TunnelRegisteredResponse>(registerTunnel("b.edge.test")).tunnelUrl,
            "B-renamed.edge.test");

  edge_->rejectTunnel("c.edge.test", {"Subdomain taken", true, "taken"});
  auto no = registerTunnel("c.edge.test");
  EXPECT_EQ(no.type, "tunnel_rejected");
  auto rej = wire::decodePayload<wire::TunnelRejectedResponse>(no);
  EXPECT_TRUE(rej.fatal);
  EXPECT_EQ(rej.error, "Subdomain taken");
  // The rejected URL is absent, and the renamed one appears only under its new name.
  EXPECT_EQ(edge_->registeredUrls(), (std::set<std::string>{"a.edge.test", "B-renamed.edge.test"}));

  send(wire::newEnvelope(wire::msg::kPing, wire::pingRequestId(1)));
  auto pong = receive();
  EXPECT_EQ(pong.type, "pong");
  EXPECT_EQ(pong.requestId, "ping_1");

  send(wire::newEnvelope(wire::msg::kTunnelDeregister, wire::kDeregisterRequestId,
                         wire::TunnelDeregisterRequest{"a.edge.test"}));
  EXPECT_EQ(receive().type, "tunnel_deregistered");
  EXPECT_EQ(edge_->registeredUrls(), (std::set<std::string>{"B-renamed.edge.test"}));

  // All three are sent before the first is read; they share one control stream, so they arrive in
  // this order.
  run(edge_->sendStatus("B-renamed.edge.test", "issuing_cert"));
  run(edge_->sendForceClose("B-renamed.edge.test", "Abuse"));
  run(edge_->sendError("oops", "Something broke"));
  EXPECT_EQ(wire::decodePayload<wire::TunnelStatusMessage>(receive()).status, "issuing_cert");
  // No code was given to sendForceClose, so this is the default one.
  EXPECT_EQ(wire::decodePayload<wire::TunnelForceCloseMessage>(receive()).effectiveCode(), "force_closed");
  EXPECT_EQ(wire::decodePayload<wire::ErrorMessage>(receive()).message, "Something broke");
  if (GetParam().name == "ssh") {
    EXPECT_EQ(edge_->sshPasswords(), std::vector<std::string>{"acct-key"});
  }
}

TEST_P(FakeEdgeTest, RefusedConnectAndClosedConnections) {
  edge_->answerConnect("invalid_key", "Unknown account key");
  auto r = connect("bad");
  EXPECT_EQ(r.status, "invalid_key");
  EXPECT_EQ(r.error, "Unknown account key");
  EXPECT_EQ(edge_->liveConnections(), 1u);
  edge_->closeConnections();
  // FAIL records a failure and returns instead of throwing, so the catch below cannot hide it.
  try {
    receive();
    FAIL() << "control stream outlived its connection";
  } catch (const std::exception&) {
  }
  // The count may drop some time after the close; 2000 rounds of 5 ms allow about 10 seconds.
  for (int i = 0; i < 2000 && edge_->liveConnections() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(edge_->liveConnections(), 0u);
}

// The edge carries a visitor's HTTP request to the daemon as a data stream
// named by the Host header, and the daemon's answer back.
TEST_P(FakeEdgeTest, CarriesHttpFromItsTcpPortAsDataStreams) {
  connect();
  // Mixed case here, lower case with a port in the Host header below: the lookup has to ignore
  // both differences.
  registerTunnel("Site.edge.test");
  // The daemon's side runs on the runtime, because the visitor below blocks the test's thread.
  auto daemon = asio::co_spawn(
      rt_.executor(),
      [this]() -> tunnel::Task<std::string> {
        Context bg;
        auto s = co_await transport_->acceptStream(bg);
        auto url = co_await wire::readFrameHeader(s);
        std::string head;
        tunnel::AsyncStream as(s);
        asio::streambuf buf;
        co_await asio::async_read_until(as, buf, "\r\n\r\n", asio::use_awaitable);
        // Connection: close matters: the visitor reads until eof, and the edge otherwise keeps the
        // connection for another request.
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        co_await wire::writeAll(s, asio::buffer(reply));
        s->close();
        co_return url;
      },
      asio::use_future);

  asio::io_context io;
  asio::ip::tcp::socket visitor(io);
  visitor.connect({asio::ip::address_v4::loopback(), edge_->httpPort()});
  std::string req = "GET / HTTP/1.1\r\nHost: site.edge.test:8080\r\n\r\n";
  asio::write(visitor, asio::buffer(req));
  std::string answer;
  boost::system::error_code ec;
  asio::read(visitor, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_NE(answer.find("200 OK"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("hello"));
  ASSERT_EQ(daemon.wait_for(30s), std::future_status::ready);
  // The frame header carries the registered spelling, not the one in the visitor's Host header.
  EXPECT_EQ(daemon.get(), "Site.edge.test");
}

TEST_P(FakeEdgeTest, ScriptedDialFailures) {
  edge_->refuseAlpn(true);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
  try {
    run(dial(ctx, "k"));
    FAIL() << "dialled without the tunnel protocol";
  } catch (const Error& e) {
    // Over TLS the handshake completes without any protocol; QUIC refuses it.
    if (GetParam().name == "ssh") {
      EXPECT_STREQ(e.what(), "Edge did not negotiate the tunnel protocol (got \"\")");
    }
  }
  edge_->refuseAlpn(false);
  // The same ctx serves both dials, so they share its 10 seconds. This transport is not kept in
  // transport_, so it is closed here and not by the fixture.
  auto t = run(dial(ctx, "k"));
  t->close();
  if (GetParam().name != "quic") return;  // loss is scripted for QUIC only
  edge_->dropPackets(true);
  // With packets dropped nothing answers, so only the deadline can end the dial.
  auto [short_, cancel2] = Context::withTimeout(Context::background(), 200ms);
  try {
    run(dial(short_, "k"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, errors::kDeadlineExceeded));
  }
}

// As at a real edge, QUIC and SSH-over-TLS answer at one port number, and an
// edge started again on that port takes over from the stopped one.
TEST_P(FakeEdgeTest, BothTransportsShareOnePortThatARestartTakesBack) {
  const auto port = edge_->port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(edge_->address(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(edge_->sshAddress(), edge_->address());
  EXPECT_EQ(connect().status, "ok");

  edge_->stop();
  transport_->close();
  edge_ = std::make_shared<FakeEdge>(rt_.executor(),
                                     FakeEdge::Options{certs_.certFile(), certs_.keyFile(), {}, port});
  edge_->start();
  EXPECT_EQ(edge_->port(), port);
  EXPECT_EQ(connect().status, "ok");
  EXPECT_EQ(edge_->received().size(), 1u) << "the new edge answered the second connect";

  // A port that a running edge holds is refused, not shared.
  auto rival = std::make_shared<FakeEdge>(rt_.executor(),
                                          FakeEdge::Options{certs_.certFile(), certs_.keyFile(), {}, port});
  // This takes about a second, since start() keeps retrying the busy port before it gives up.
  EXPECT_THROW(rival->start(), boost::system::system_error);
}

// Names each case after its transport, so a failure shows quic or ssh instead of an index.
INSTANTIATE_TEST_SUITE_P(Transports, FakeEdgeTest, ::testing::Values(kQuic, kSsh),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace wendrift::fakes
