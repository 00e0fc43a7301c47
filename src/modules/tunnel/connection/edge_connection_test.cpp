// The edge connection's life: connect, registrations, reports, pings,
// reconnects and the ends it can come to.

#include "modules/tunnel/connection/edge_fixture_test.hpp"
#include "modules/tunnel/connection/faulty_transport_test.hpp"

namespace wendrift::tunnel::connection::testing {
namespace {

using ::wendrift::testing::eventually;
using ::wendrift::tunnel::testing::dialFaulty;
using ::wendrift::tunnel::testing::Faults;

// A control frame: big-endian length, then the bytes.
std::string frame(const std::string& text) {
  // The cast to char keeps the low byte of each shifted value, so no masking is needed.
  // frame("[1]") has n = 3 and gives the bytes 0, 0, 0, 3 followed by the text. The braces build
  // the header from four separate chars, so its zero bytes stay in the string; a C string would
  // end at the first of them.
  auto n = static_cast<std::uint32_t>(text.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + text;
}

// Adds to the fixture the option sets, the switch to a faulty transport and the counters used
// below. The counters run over everything recorded since the test began, so they give totals and
// not the present state: a tunnel that came up, broke and came up again counts as two connected
// reports.
class EdgeConnectionTest : public EdgeFixture {
 protected:
  // Every attempt dials through FaultyTransport and shares faults_.
  void useFaults() {
    // The lambda copies the shared pointer, so the faults outlive whichever of the test and the
    // dialer goes first. Tests call this before connect(), so that the first attempt already dials
    // through it.
    quicDialer_ = [f = faults_](const Context& ctx, const std::string& address, const std::string& key, bool dev) {
      return dialFaulty(ctx, address, key, dev, f);
    };
  }
  std::size_t connectedReports() const {
    return countWhere([](const Report& r) { return r.connected; });
  }
  // One object serves all attempts of a test, so a fault left switched on also meets the next
  // attempt. Tests that expect a recovery clear it before they wait for one.
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();

  static EdgeConnectionOptions fast() {
    EdgeConnectionOptions o;
    // The default interval is 20 s; at that rate a test waiting for the second ping would take
    // most of a minute.
    o.pingInterval = 40ms;
    o.backoff = Backoff(10ms, 40ms, 0);
    return o;
  }
  // No pings, so no pongs: raw control bytes from the edge never land
  // inside another frame.
  static EdgeConnectionOptions quiet() {
    // Starts from fast() to keep its short backoff, since tests with these options wait for
    // reconnects too.
    auto o = fast();
    o.pingInterval = std::chrono::hours(1);
    return o;
  }
  std::size_t countWhere(const std::function<bool(const Report&)>& pred) const {
    std::size_t n = 0;
    // The bool is added as 0 or 1.
    for (const auto& r : reports()) n += pred(r);
    return n;
  }
  std::size_t pingsNumbered(std::uint64_t n) const {
    std::size_t count = 0;
    // Numbering starts again with each attempt, so the count for n is the number of attempts that
    // lived long enough to send their nth ping. pingsNumbered(1) == 2 thus means that two attempts
    // have been pinging.
    for (const auto& e : receivedOfType("ping")) count += e.requestId == wire::pingRequestId(n);
    return count;
  }
};

// Four tunnels come up, the edge drops the connection, and one tunnel is refused a new password on
// the way back. That makes 4 + 3 = 7 registrations and 7 connected reports in total.
TEST_F(EdgeConnectionTest, ReconnectRefreshesPasswordsAndRestartsPings) {
  // The refresh for this tunnel fails with the fatal tunnel_limit error checked below, which takes
  // it out of the reconnect.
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
  // rfind with position 0 can match only at the start of the string, so this is a prefix test.
  EXPECT_EQ(first[0].requestId.rfind("reg_", 0), 0u);
  EXPECT_EQ(wire::decodePayload<wire::TunnelRegisterRequest>(first[0]).otp, "otp-first");
  EXPECT_EQ(refreshes_, 0) << "the first accepted attempt refreshes nothing";
  // Waiting for ping 2 first means ping 1 has already had its turn; its count of one then shows
  // that the number moves on within an attempt.
  ASSERT_TRUE(eventually([&] { return pingsNumbered(2) == 1; }));
  EXPECT_EQ(pingsNumbered(1), 1u);

  edge_->closeConnections();
  ASSERT_TRUE(eventually([&] { return receivedOfType("tunnel_register").size() == 7; }));
  ASSERT_TRUE(eventually([&] { return pingsNumbered(1) == 2; })) << "numbering restarts at 1";
  auto again = receivedOfType("tunnel_register");
  // Indexes 0 to 3 belong to the first attempt and carry the old password; what the reconnect sent
  // starts at 4.
  for (std::size_t i = 4; i < again.size(); ++i) {
    auto r = wire::decodePayload<wire::TunnelRegisterRequest>(again[i]);
    EXPECT_EQ(r.otp, "otp-fresh");
    EXPECT_NE(r.tunnelUrl, "tcp.edge.test");
  }
  // The refused refresh counts as well: three that gave a password and one that failed.
  EXPECT_EQ(refreshes_, 4);
  // The tunnel over its limit is reported down twice, once here like the others when the
  // connection broke and once with the fatal error. The empty message and code keep the second
  // report out of this count.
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

// Receivers that throw cost their own report only: the loop logs it and
// goes on reconnecting, registering and carrying visitors.
TEST_F(EdgeConnectionTest, ThrowingCallbacksWhileTheEdgeRestarts) {
  connect(nullptr, fast());
  std::atomic<int> stateCalls{0};
  std::atomic<int> connectingCalls{0};
  conn_->onStateChange = [&](const EndpointRef&, const std::string&, bool, const std::string&, const std::string&,
                             bool, const std::string&, const std::string&) {
    ++stateCalls;
    // The two callbacks throw different types, so the guard around them has to cope with both.
    throw Error("Project not found");
  };
  conn_->onConnecting = [&](const EndpointRef&, const std::string&) {
    ++connectingCalls;
    throw std::runtime_error("boom");
  };
  registerAll();
  ASSERT_TRUE(eventually([&] { return stateCalls >= 4; })) << "four registered reports";

  // The second round shows that the loop is still sound after callbacks threw during a whole
  // reconnect, not just that it survived the first throw.
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    // Taken before the edge drops the connection, so that only registrations from the reconnect
    // count towards the four more. The comparison is "at least" because a reconnect may take
    // several attempts.
    auto registers = receivedOfType("tunnel_register").size();
    edge_->closeConnections();
    ASSERT_TRUE(eventually([&] { return receivedOfType("tunnel_register").size() >= registers + 4; }));
    ASSERT_TRUE(eventually([&] { return edge_->registeredUrls().size() == 4; }));
    EXPECT_FALSE(conn_->ended());
    EXPECT_TRUE(visit("GET / HTTP/1.1\r\nHost: site.edge.test\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  }
  // Two restarts with four tunnels each give at least 2 * 4 = 8 calls.
  EXPECT_GE(connectingCalls, 8);
  EXPECT_TRUE(sink_->contains("edge connection callback failed"));
}

TEST_F(EdgeConnectionTest, EdgeMessagesBecomeReports) {
  // The edge is told its answers before the connection exists, so they apply to the first
  // registrations.
  edge_->renameUrl("site.edge.test", "renamed.edge.test");
  edge_->rejectTunnel("locked.edge.test", {"Subdomain taken", true, "taken"});
  connect(nullptr, fast());
  // Keyed as the tunnel module keys them: by the URL the store holds.
  run(conn_->registerTunnel("site.edge.test", entry("site.edge.test", "web", 0, http_->port())));
  run(conn_->registerTunnel("locked.edge.test", entry("locked.edge.test", "web", 1, http_->port())));
  ASSERT_TRUE(eventually([&] { return reports().size() == 2; }));
  EXPECT_EQ(countWhere([](const Report& r) { return r.connected && r.url == "renamed.edge.test"; }), 1u);
  EXPECT_EQ(countWhere([](const Report& r) {
              return !r.connected && r.url == "locked.edge.test" && r.message == "Subdomain taken" &&
                     r.code == "taken" && r.fatal;
            }),
            1u);
  // Streams for the new name are served; the endpoint is found by its ref,
  // which still holds the tunnel's key.
  EXPECT_TRUE(visit("GET / HTTP/1.1\r\nHost: renamed.edge.test\r\n\r\n").starts_with("HTTP/1.1 200 OK"));

  run(edge_->sendStatus("renamed.edge.test", "issuing_cert", {{"step", "dns"}}));
  // No tunnel holds this URL, so the status has to be dropped. It goes out before the force close
  // on the same control stream, and the reader takes messages in order; once the third report is
  // in, both statuses have been handled and the check of statuses_ needs no wait of its own.
  run(edge_->sendStatus("nobody.edge.test", "issuing_cert"));
  run(edge_->sendForceClose("renamed.edge.test", "Abuse"));
  ASSERT_TRUE(eventually([&] { return reports().size() == 3; }));
  auto closed = reports().back();
  EXPECT_EQ(closed.url, "renamed.edge.test");
  EXPECT_EQ(closed.message, "Abuse");
  EXPECT_EQ(closed.code, "force_closed");
  EXPECT_FALSE(closed.fatal);
  {
    // The status callback fills statuses_ from another thread, under this fixture mutex.
    std::lock_guard lk(mu_);
    EXPECT_EQ(statuses_, std::vector<std::string>{"renamed.edge.test issuing_cert dns"});
  }
  // Both tunnels are forgotten: a reconnect registers nothing.
  ASSERT_TRUE(eventually([&] { return pingsNumbered(1) == 1; }));
  edge_->closeConnections();
  ASSERT_TRUE(eventually([&] { return receivedOfType("connect").size() == 2; }));
  ASSERT_TRUE(eventually([&] { return pingsNumbered(1) == 2; }));
  // Both are from the start of the test. The fatal rejection removed one tunnel from the table and
  // the force close removed the other.
  EXPECT_EQ(receivedOfType("tunnel_register").size(), 2u);
}

TEST_F(EdgeConnectionTest, RejectedAccountKeyEndsTheConnection) {
  edge_->answerConnect("invalid_key", "Unknown account key");
  // The last argument leaves the connection unstarted, so the tunnel is in the table before the
  // first attempt and there is something to report on when the key is refused.
  connect(nullptr, fast(), nullptr, false);
  run(conn_->registerTunnel("site", entry("site.edge.test", "web", 0, http_->port())));
  EXPECT_TRUE(receivedOfType("tunnel_register").empty()) << "nothing is sent before the edge accepts the key";
  conn_->start();
  ASSERT_TRUE(eventually([&] { return reports().size() == 1; }));
  auto r = reports()[0];
  EXPECT_EQ(r.code, "auth_failed");
  EXPECT_EQ(r.message, "Unknown account key");
  // The connection is over for good, yet the report is not marked fatal. A receiver has to tell
  // this case by its code, auth_failed.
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
  // The call takes the table key "site", while the message to the edge carries the tunnel's URL,
  // as checked below.
  run(conn_->deregisterTunnel("site"));
  auto dereg = receivedOfType("tunnel_deregister");
  ASSERT_TRUE(eventually([&] { return receivedOfType("tunnel_deregister").size() == 1; }));
  EXPECT_EQ(wire::decodePayload<wire::TunnelDeregisterRequest>(receivedOfType("tunnel_deregister")[0]).tunnelUrl,
            "site.edge.test");
  EXPECT_EQ(receivedOfType("tunnel_deregister")[0].requestId, "dereg");
  ASSERT_TRUE(eventually([&] { return edge_->registeredUrls().size() == 3; }));
  // An unknown key has to return quietly: run() passes on what the task throws, so an exception
  // would fail the test here.
  run(conn_->deregisterTunnel("no-such-key"));

  auto before = reports().size();
  conn_->stop();
  ASSERT_TRUE(eventually([&] { return edge_->liveConnections() == 0; }));
  // That nothing happens cannot be polled for. The pause is longer than the 40 ms given to the
  // backoff, so a wrong redial would have time to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reports().size(), before) << "a stopped connection reports nothing";
  EXPECT_EQ(receivedOfType("connect").size(), 1u);
  EXPECT_FALSE(sink_->contains("edge connection failed"));
}

// Another pass may stop the connection while a deregister is on its way:
// the deregister still reaches the edge, the tunnels still held are
// deregistered too, and only then does the connection close.
TEST_F(EdgeConnectionTest, AStopLetsADeregisterUnderWayGoOutAndDeregistersTheRest) {
  useFaults();
  connect(nullptr, quiet());
  run(conn_->registerTunnel("site", entry("site.edge.test", "web", 0, http_->port())));
  run(conn_->registerTunnel("locked", entry("locked.edge.test", "web", 1, http_->port())));
  ASSERT_TRUE(eventually([&] { return edge_->registeredUrls().size() == 2; }));

  // Writes have to be held before the deregister starts, so that it gets stuck halfway through its
  // send.
  faults_->hold();
  // Spawned with a future and not passed to run(), which would block this thread; the thread is
  // still needed to stop the connection and release the write.
  auto deregistering = asio::co_spawn(rt_.executor(), conn_->deregisterTunnel("site"), asio::use_future);
  // Makes sure that the send is under way before stop(). If the stop came first, beginSend() would
  // find the connection stopped and give no codec, and the test would miss the case it is for.
  ASSERT_TRUE(eventually([&] { return faults_->held() > 0; }));
  conn_->stop();
  faults_->release();
  // The time limit turns a deregister that hangs into a failed test.
  ASSERT_EQ(deregistering.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return edge_->registeredUrls().empty(); })) << "the edge keeps a URL";
  EXPECT_TRUE(eventually([&] { return edge_->liveConnections() == 0; }));
  run(conn_->closed());
  // One was sent by deregisterTunnel for "site", the other by the stop for "locked", which was
  // still held.
  EXPECT_EQ(receivedOfType("tunnel_deregister").size(), 2u);
  EXPECT_FALSE(sink_->contains("failed to send tunnel deregister"));
}

// An edge that never takes the deregistrations does not keep a stopping
// connection open.
TEST_F(EdgeConnectionTest, AStopClosesTheTransportWhenTheEdgeStallsTheDeregistrations) {
  useFaults();
  auto o = quiet();
  // Shortened from the default 2 s, as the test has to sit through the whole timeout.
  o.closeTimeout = 200ms;
  connect(nullptr, o);
  run(conn_->registerTunnel("site", entry("site.edge.test", "web", 0, http_->port())));
  ASSERT_TRUE(eventually([&] { return edge_->registeredUrls().size() == 1; }));
  faults_->hold();
  conn_->stop();
  // The deregistration stays held during this wait, so closed() can resume only because the
  // deadline closes the transport.
  run(conn_->closed());
  EXPECT_TRUE(eventually([&] { return edge_->liveConnections() == 0; }));
  EXPECT_TRUE(sink_->contains("edge took too long to take the deregistrations; closing"));
  faults_->release();
}

// A deregister that cannot be sent ends the attempt, so the edge drops the
// tunnel with the connection; the next attempt registers only the others.
TEST_F(EdgeConnectionTest, AFailedDeregisterDropsTheAttemptThatHeldTheTunnel) {
  useFaults();
  connect(nullptr, quiet());
  run(conn_->registerTunnel("site", entry("site.edge.test", "web", 0, http_->port())));
  run(conn_->registerTunnel("locked", entry("locked.edge.test", "web", 1, http_->port())));
  // Waits for the edge's answers to reach the connection, because the count below builds on them:
  // two now and one more after the reconnect make three.
  ASSERT_TRUE(eventually([&] { return connectedReports() == 2; }));
  faults_->failWrites = true;
  // Returns normally although the send fails. The failure shows only in the log and in the dropped
  // attempt.
  run(conn_->deregisterTunnel("site"));
  EXPECT_TRUE(sink_->contains("failed to send tunnel deregister"));
  faults_->failWrites = false;
  ASSERT_TRUE(eventually([&] { return receivedOfType("connect").size() == 2 && connectedReports() == 3; }));
  std::vector<std::string> registered;
  for (const auto& e : receivedOfType("tunnel_register"))
    registered.push_back(wire::decodePayload<wire::TunnelRegisterRequest>(e).tunnelUrl);
  EXPECT_EQ(registered.size(), 3u);
  // The three registrations are both tunnels on the first attempt and "locked.edge.test" on the
  // second. A second one for "site.edge.test" would mean that the tunnel was still in the table
  // after the failed send.
  EXPECT_EQ(std::count(registered.begin(), registered.end(), "site.edge.test"), 1);
}

TEST_F(EdgeConnectionTest, PreDialledTransportServesTheFirstAttemptOnly) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
  // Dialled by the test itself and handed over below, so the connection's first attempt needs no
  // dial of its own.
  auto transport = run(quic::dialQuic(ctx, edge_->address(), "acct-key", false));
  connect(nullptr, fast(), transport);
  registerAll();
  EXPECT_TRUE(sink_->contains("using pre-connected transport from race"));
  edge_->closeConnections();
  ASSERT_TRUE(eventually([&] { return receivedOfType("connect").size() == 2; }));
  // No refresh fails here, so all four tunnels come back: 4 + 4 = 8.
  ASSERT_TRUE(eventually([&] { return receivedOfType("tunnel_register").size() == 8; }));
  auto lines = sink_->lines();
  // Two attempts have run by now, and a single line means that the second one dialled anew.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("using pre-connected transport from race") != std::string::npos;
                          }),
            1);
}

TEST_F(EdgeConnectionTest, UnreachableEdgeBacksOffAndReportsDown) {
  edge_->dropPackets(true);
  EdgeConnectionOptions o = fast();
  // With the default of 5 s for each QUIC dial, the two failed attempts awaited below would take
  // over 10 s.
  o.quicTimeout = 50ms;
  connect(nullptr, o, nullptr, false);
  run(conn_->registerTunnel("site", entry("site.edge.test", "web", 0, http_->port())));
  conn_->start();
  ASSERT_TRUE(eventually([&] { return reports().size() >= 2; }));
  // The reason for the failed dial goes to the log alone; the reports just say that the tunnel is
  // down.
  for (const auto& r : reports()) {
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(r.message, "");
  }
  EXPECT_TRUE(sink_->contains("All transports failed"));
  EXPECT_TRUE(sink_->contains("reconnecting after backoff"));
  edge_->dropPackets(false);
  ASSERT_TRUE(eventually([&] { return countWhere([](const Report& r) { return r.connected; }) == 1; }));
}

TEST_F(EdgeConnectionTest, RegisterWhileServingThrowsTheSendError) {
  useFaults();
  connect(nullptr, fast());
  run(conn_->registerTunnel("site", entry("site.edge.test", "web", 0, http_->port())));
  ASSERT_TRUE(eventually([&] { return connectedReports() == 1; }));
  faults_->failWrites = true;
  // Stays empty if nothing is thrown, so a missing exception is told apart from one with the wrong
  // code.
  std::optional<boost::system::error_code> failure;
  try {
    run(conn_->registerTunnel("locked", entry("locked.edge.test", "web", 1, http_->port())));
  } catch (const boost::system::system_error& e) {
    failure = e.code();
  }
  ASSERT_TRUE(failure) << "the send's error reaches the caller";
  EXPECT_EQ(*failure, asio::error::connection_reset);
  EXPECT_TRUE(sink_->contains("failed to send tunnel register"));
  EXPECT_EQ(reports().size(), 1u) << "the caller handles the failure: no report";

  // The entry stays in the table: the next accepted attempt sends it.
  faults_->failWrites = false;
  edge_->closeConnections();
  ASSERT_TRUE(eventually([&] { return edge_->registeredUrls().count("locked.edge.test") == 1; }));
  // One report from before the fault, then one for each of the two tunnels on the new attempt.
  ASSERT_TRUE(eventually([&] { return connectedReports() == 3; }));
}

// Failures that end an attempt: the tunnels are reported down without an
// error, and the connection dials again after the backoff.
struct AttemptFault {
  // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  std::string name;
  int openFailures;      // control-stream opens that fail
  // Empty when the fault lies in opening the stream; the test then sends no bytes and expects a
  // single connected report.
  std::string control;   // bytes the edge sends on the control stream once serving
  std::string logged;    // in the "edge connection failed" error
  // A refused control stream fails before any connect request can be sent, so the edge sees only
  // the second attempt. The bad frames arrive after a connect was accepted, which makes two.
  std::size_t connects;  // connect requests the edge saw by the time it serves again
};

// GoogleTest finds this overload by argument-dependent lookup. Without it, a failure would print
// the struct as raw bytes.
void PrintTo(const AttemptFault& f, std::ostream* os) { *os << f.name; }

class AttemptFaultTest : public EdgeConnectionTest, public ::testing::WithParamInterface<AttemptFault> {};

// The four 0xff bytes are a bare length header announcing 4294967295 bytes. The other two frames
// have correct lengths and fail on their content: one is not JSON, the other is valid JSON but an
// array.
INSTANTIATE_TEST_SUITE_P(Faults, AttemptFaultTest,
                         ::testing::Values(AttemptFault{"ControlStreamRefused", 1, "",
                                                        "Opening control stream: stream refused", 1},
                                           AttemptFault{"OversizedFrame", 0, "\xff\xff\xff\xff", "Control read: ", 2},
                                           AttemptFault{"FrameNotJson", 0, frame("{not json"), "Control read: ", 2},
                                           AttemptFault{"FrameNotAnObject", 0, frame("[1]"), "Control read: ", 2}),
                         [](const ::testing::TestParamInfo<AttemptFault>& p) { return p.param.name; });

TEST_P(AttemptFaultTest, EndsTheAttemptAndReconnects) {
  const auto& fault = GetParam();
  useFaults();
  // Set before connect(), so that the first attempt runs into it.
  faults_->openFailures = fault.openFailures;
  connect(nullptr, quiet());
  run(conn_->registerTunnel("site", entry("site.edge.test", "web", 0, http_->port())));
  if (!fault.control.empty()) {
    // The bytes must reach an attempt that is already serving. Sent earlier, they could end it
    // before its connected report, and the total of two below would not be reached.
    ASSERT_TRUE(eventually([&] { return connectedReports() == 1; }));
    run(edge_->sendRawControl(fault.control));
  }
  ASSERT_TRUE(eventually([&] { return connectedReports() == (fault.control.empty() ? 1u : 2u); }));
  EXPECT_EQ(receivedOfType("connect").size(), fault.connects);
  // One tunnel and one broken attempt give one plain down report, whether or not the tunnel had
  // been up before.
  EXPECT_EQ(countWhere([](const Report& r) { return !r.connected && r.message.empty() && r.code.empty(); }), 1u);
  EXPECT_TRUE(sink_->contains("edge connection failed"));
  EXPECT_TRUE(sink_->contains(fault.logged)) << fault.logged;
  EXPECT_TRUE(sink_->contains("reconnecting after backoff"));
}

// Messages the reader cannot use are skipped; the attempt goes on.
TEST_F(EdgeConnectionTest, UnusableControlMessagesAreSkipped) {
  connect(nullptr, quiet());
  run(conn_->registerTunnel("site", entry("site.edge.test", "web", 0, http_->port())));
  ASSERT_TRUE(eventually([&] { return connectedReports() == 1; }));
  // The three frames fail in different ways: a payload of the wrong kind, a payload that is
  // absent, and a type that the reader does not know.
  run(edge_->sendRawControl(frame(R"({"type":"tunnel_status","payload":"not an object"})")));
  run(edge_->sendRawControl(frame(R"({"type":"tunnel_force_close"})")));
  run(edge_->sendRawControl(frame(R"({"type":"no_such_type","payload":{}})")));
  // A usable message comes last. Control messages are read in order, so once it arrives the three
  // before it have been handled and their log lines can be checked without waiting.
  run(edge_->sendStatus("site.edge.test", "live"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu_);
    return statuses_.size() == 1;
  }));
  EXPECT_TRUE(sink_->contains("failed to decode tunnel status"));
  EXPECT_TRUE(sink_->contains("failed to decode force close"));
  EXPECT_TRUE(sink_->contains("unknown control message type"));
  EXPECT_EQ(receivedOfType("connect").size(), 1u);
  // Still just the connected report: a force close without a payload must not take the tunnel
  // down.
  EXPECT_EQ(reports().size(), 1u);
}

// A refresh that fails without being fatal keeps the tunnel: it is sent with
// its old password, nothing but a warning says so, and the next reconnect
// asks again.
TEST_F(EdgeConnectionTest, NonFatalRefreshFailureKeepsTheOldPassword) {
  // Shared with the lambda, which stays in the fixture after this body has returned, and atomic
  // because the refresh may run on another thread.
  auto backendDown = std::make_shared<std::atomic<bool>>(true);
  refreshFailure_ = [backendDown](const std::string&) {
    if (*backendDown) throw Error(kErrBackendUnavailable);
  };
  connect(nullptr, fast());
  run(conn_->registerTunnel("site", entry("site.edge.test", "web", 0, http_->port())));
  ASSERT_TRUE(eventually([&] { return connectedReports() == 1; }));

  edge_->closeConnections();
  ASSERT_TRUE(eventually([&] { return connectedReports() == 2; }));
  auto sent = receivedOfType("tunnel_register");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(wire::decodePayload<wire::TunnelRegisterRequest>(sent[1]).otp, "otp-first");
  EXPECT_TRUE(sink_->contains("failed to refresh OTP"));
  // Plain down reports from the break are allowed; this rules out ones with a message or the fatal
  // flag, which would pass the refresh failure on to the receiver.
  EXPECT_EQ(countWhere([](const Report& r) { return !r.message.empty() || r.fatal; }), 0u);

  *backendDown = false;
  edge_->closeConnections();
  ASSERT_TRUE(eventually([&] { return connectedReports() == 3; }));
  sent = receivedOfType("tunnel_register");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(wire::decodePayload<wire::TunnelRegisterRequest>(sent[2]).otp, "otp-fresh");
  // One failed refresh and one that worked, one for each reconnect; the first attempt asks for
  // none.
  EXPECT_EQ(refreshes_, 2);
}

}  // namespace
}  // namespace wendrift::tunnel::connection::testing
