// The edge connection's life: connect, registrations, reports, pings,
// reconnects and the ends it can come to.

#include "modules/tunnel/connection/edge_fixture_test.hpp"

namespace wendrift::tunnel::connection::testing {
namespace {

using ::wendrift::testing::eventually;

class EdgeConnectionTest : public EdgeFixture {
 protected:
  static EdgeConnectionOptions fast() {
    EdgeConnectionOptions o;
    o.pingInterval = 40ms;
    o.backoff = Backoff(10ms, 40ms, 0);
    return o;
  }
  std::size_t countWhere(const std::function<bool(const Report&)>& pred) const {
    std::size_t n = 0;
    for (const auto& r : reports()) n += pred(r);
    return n;
  }
  std::size_t pingsNumbered(std::uint64_t n) const {
    std::size_t count = 0;
    for (const auto& e : receivedOfType("ping")) count += e.requestId == wire::pingRequestId(n);
    return count;
  }
};

TEST_F(EdgeConnectionTest, ReconnectRefreshesPasswordsAndRestartsPings) {
  failRefreshFor_ = "tcp.edge.test";
  connect(nullptr, fast());
  registerAll();
  ASSERT_TRUE(eventually([&] { return countWhere([](const Report& r) { return r.connected; }) == 4; }));
  auto hello = wire::decodePayload<wire::ConnectRequest>(receivedOfType("connect").at(0));
  EXPECT_EQ(hello.credential, "acct-key");
  EXPECT_EQ(hello.clientVersion, "1.2.3");
  EXPECT_EQ(hello.clientOs, "linux");
  EXPECT_EQ(receivedOfType("connect").at(0).requestId, "1");
  auto first = receivedOfType("tunnel_register");
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].requestId.rfind("reg_", 0), 0u);
  EXPECT_EQ(wire::decodePayload<wire::TunnelRegisterRequest>(first[0]).otp, "otp-first");
  EXPECT_EQ(refreshes_, 0) << "the first accepted attempt refreshes nothing";
  ASSERT_TRUE(eventually([&] { return pingsNumbered(2) == 1; }));
  EXPECT_EQ(pingsNumbered(1), 1u);

  edge_->closeConnections();
  ASSERT_TRUE(eventually([&] { return receivedOfType("tunnel_register").size() == 7; }));
  ASSERT_TRUE(eventually([&] { return pingsNumbered(1) == 2; })) << "numbering restarts at 1";
  auto again = receivedOfType("tunnel_register");
  for (std::size_t i = 4; i < again.size(); ++i) {
    auto r = wire::decodePayload<wire::TunnelRegisterRequest>(again[i]);
    EXPECT_EQ(r.otp, "otp-fresh");
    EXPECT_NE(r.tunnelUrl, "tcp.edge.test");
  }
  EXPECT_EQ(refreshes_, 4);
  EXPECT_EQ(countWhere([](const Report& r) { return !r.connected && r.message.empty() && r.code.empty(); }), 4u)
      << "every tunnel reported down without error once";
  auto fatal = countWhere([](const Report& r) {
    return r.url == "tcp.edge.test" && r.fatal && r.code == "tunnel_limit" && r.message == "Tunnel limit reached";
  });
  EXPECT_EQ(fatal, 1u);
  // A loaded machine may need more than one reconnect attempt.
  EXPECT_GE(connecting().size(), 4u) << "the tunnels in the table when the reconnect began";
  ASSERT_TRUE(eventually([&] { return countWhere([](const Report& r) { return r.connected; }) == 7; }));
  // The data path works again on the new connection.
  EXPECT_TRUE(visit("GET / HTTP/1.1\r\nHost: site.edge.test\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
}

TEST_F(EdgeConnectionTest, EdgeMessagesBecomeReports) {
  edge_->renameUrl("site.edge.test", "renamed.edge.test");
  edge_->rejectTunnel("locked.edge.test", {"Subdomain taken", true, "taken"});
  connect(nullptr, fast());
  run(conn_->registerTunnel("site", entry("site.edge.test", "web", 0, http_->port())));
  run(conn_->registerTunnel("locked", entry("locked.edge.test", "web", 1, http_->port())));
  ASSERT_TRUE(eventually([&] { return reports().size() == 2; }));
  EXPECT_EQ(countWhere([](const Report& r) { return r.connected && r.url == "renamed.edge.test"; }), 1u);
  EXPECT_EQ(countWhere([](const Report& r) {
              return !r.connected && r.url == "locked.edge.test" && r.message == "Subdomain taken" &&
                     r.code == "taken" && r.fatal;
            }),
            1u);
  // Streams for the new name are served; the endpoint is found by its ref.
  EXPECT_TRUE(visit("GET / HTTP/1.1\r\nHost: renamed.edge.test\r\n\r\n").starts_with("HTTP/1.1 200 OK"));

  run(edge_->sendStatus("renamed.edge.test", "issuing_cert", {{"step", "dns"}}));
  run(edge_->sendStatus("nobody.edge.test", "issuing_cert"));
  run(edge_->sendForceClose("renamed.edge.test", "Abuse"));
  ASSERT_TRUE(eventually([&] { return reports().size() == 3; }));
  auto closed = reports().back();
  EXPECT_EQ(closed.url, "renamed.edge.test");
  EXPECT_EQ(closed.message, "Abuse");
  EXPECT_EQ(closed.code, "force_closed");
  EXPECT_FALSE(closed.fatal);
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(statuses_, std::vector<std::string>{"renamed.edge.test issuing_cert dns"});
  }
  // Both tunnels are forgotten: a reconnect registers nothing.
  ASSERT_TRUE(eventually([&] { return pingsNumbered(1) == 1; }));
  edge_->closeConnections();
  ASSERT_TRUE(eventually([&] { return receivedOfType("connect").size() == 2; }));
  ASSERT_TRUE(eventually([&] { return pingsNumbered(1) == 2; }));
  EXPECT_EQ(receivedOfType("tunnel_register").size(), 2u);
}

TEST_F(EdgeConnectionTest, RejectedAccountKeyEndsTheConnection) {
  edge_->answerConnect("invalid_key", "Unknown account key");
  connect(nullptr, fast(), nullptr, false);
  run(conn_->registerTunnel("site", entry("site.edge.test", "web", 0, http_->port())));
  EXPECT_TRUE(receivedOfType("tunnel_register").empty()) << "nothing is sent before the edge accepts the key";
  conn_->start();
  ASSERT_TRUE(eventually([&] { return reports().size() == 1; }));
  auto r = reports()[0];
  EXPECT_EQ(r.code, "auth_failed");
  EXPECT_EQ(r.message, "Unknown account key");
  EXPECT_FALSE(r.fatal);
  EXPECT_FALSE(r.connected);
  std::this_thread::sleep_for(150ms);  // several backoff periods
  EXPECT_EQ(receivedOfType("connect").size(), 1u) << "never dials again";
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_TRUE(sink_->contains("edge rejected credential"));
}

TEST_F(EdgeConnectionTest, DeregisterAndStop) {
  connect(nullptr, fast());
  registerAll();
  run(conn_->deregisterTunnel("site"));
  auto dereg = receivedOfType("tunnel_deregister");
  ASSERT_TRUE(eventually([&] { return receivedOfType("tunnel_deregister").size() == 1; }));
  EXPECT_EQ(wire::decodePayload<wire::TunnelDeregisterRequest>(receivedOfType("tunnel_deregister")[0]).tunnelUrl,
            "site.edge.test");
  EXPECT_EQ(receivedOfType("tunnel_deregister")[0].requestId, "dereg");
  ASSERT_TRUE(eventually([&] { return edge_->registeredUrls().size() == 3; }));
  run(conn_->deregisterTunnel("no-such-key"));

  auto before = reports().size();
  conn_->stop();
  ASSERT_TRUE(eventually([&] { return edge_->liveConnections() == 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reports().size(), before) << "a stopped connection reports nothing";
  EXPECT_EQ(receivedOfType("connect").size(), 1u);
  EXPECT_FALSE(sink_->contains("edge connection failed"));
}

TEST_F(EdgeConnectionTest, PreDialledTransportServesTheFirstAttemptOnly) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
  auto transport = run(quic::dialQuic(ctx, edge_->address(), "acct-key", false));
  connect(nullptr, fast(), transport);
  registerAll();
  EXPECT_TRUE(sink_->contains("using pre-connected transport from race"));
  edge_->closeConnections();
  ASSERT_TRUE(eventually([&] { return receivedOfType("connect").size() == 2; }));
  ASSERT_TRUE(eventually([&] { return receivedOfType("tunnel_register").size() == 8; }));
  auto lines = sink_->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("using pre-connected transport from race") != std::string::npos;
                          }),
            1);
}

TEST_F(EdgeConnectionTest, UnreachableEdgeBacksOffAndReportsDown) {
  edge_->dropPackets(true);
  EdgeConnectionOptions o = fast();
  o.quicTimeout = 50ms;
  connect(nullptr, o, nullptr, false);
  run(conn_->registerTunnel("site", entry("site.edge.test", "web", 0, http_->port())));
  conn_->start();
  ASSERT_TRUE(eventually([&] { return reports().size() >= 2; }));
  for (const auto& r : reports()) {
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(r.message, "");
  }
  EXPECT_TRUE(sink_->contains("All transports failed"));
  EXPECT_TRUE(sink_->contains("reconnecting after backoff"));
  edge_->dropPackets(false);
  ASSERT_TRUE(eventually([&] { return countWhere([](const Report& r) { return r.connected; }) == 1; }));
}

}  // namespace
}  // namespace wendrift::tunnel::connection::testing
