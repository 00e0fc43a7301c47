// Tunnels of the real daemon end to end: the fake backend names the fake
// edge, the daemon registers its enabled tunnel endpoints there, and
// visitors at the edge's public HTTP port reach a local target.

#include <poll.h>

#include "e2e/tunnel_fixture.hpp"

namespace wendrift::e2e {
namespace {

// Tests drive the daemon over its JSON-RPC socket, poll until a tunnel reaches the wanted state,
// and then compare what the daemon reports with what the edge registered, what the backend was
// asked and what a visitor receives. The fixture has the backend, edge, target and daemon running
// before a test body starts, so state set there, such as dropped packets or refused registrations,
// must come before the project is added. Visits are not retried, so they follow a wait for the
// tunnel. Two tests go further: one replaces the daemon repeatedly while Load keeps traffic
// running, and the last walks a table of edits whose expected URL sets build on each other.
TEST_F(TunnelE2E, NewEndpointGetsItsUrlAndServesVisitorsThroughTheEdge) {
  addProject("shop", "Shop");
  // addProject gets no URL here, so the fixture's registration() makes one from the subdomain
  // hint. The expected name therefore also requires the daemon to send "shop-web" as the hint for
  // service web of project shop.
  const std::string url = "shop-web.wendrift.test";
  ASSERT_TRUE(reaches("shop", "connected")) << bj::serialize(status("shop"));
  EXPECT_EQ(status("shop")["tunnel_url"], url.c_str());
  EXPECT_EQ(edge_->registeredUrls(), std::set<std::string>{url});

  // The URL the backend assigned is saved on the endpoint.
  EXPECT_NE(bj::serialize(call("projects.list")).find(url), std::string::npos) << bj::serialize(call("projects.list"));
  // Read once, without polling: the URL has to be on disk by the time the status says connected.
  std::ifstream file(projects + "/shop.yml");
  std::string yml((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(yml.find(url), std::string::npos) << yml;
  auto asked = backend_.requests("POST", "/api/v1/tunnel").at(0);
  EXPECT_EQ(asked.header("Authorization"), std::string("Bearer ") + kAccountKey);

  auto answer = visit(url);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // /hello is the default path of visit(), so finding it in the answer shows that the request path
  // survived the trip through the tunnel.
  EXPECT_NE(answer.find("X-Path: /hello"), std::string::npos) << answer;
  ASSERT_EQ(target_->seen().size(), 1u);
  EXPECT_EQ(target_->seen()[0].method, "GET");

  // Notifications arrive on a connection of their own and are collected by another thread, so they
  // can trail the status polled through rpc_. Only this one is waited for; the
  // endpoint.state.changed check below looks once.
  EXPECT_TRUE(eventually([&] { return sawConnected("shop"); }));
  EXPECT_FALSE(events_->of("endpoint.state.changed").empty());
  auto list = call("tunnel.list");
  ASSERT_TRUE(list.is_array()) << list;
  ASSERT_EQ(list.as_array().size(), 1u) << list;
  // operator[] yields null for a missing key, so an absent field fails its comparison instead of
  // throwing.
  auto row = list.as_array()[0].as_object();
  EXPECT_EQ(row["project_id"], "shop");
  EXPECT_EQ(row["service_id"], "web");
  EXPECT_EQ(row["endpoint_idx"], 0);
  EXPECT_EQ(row["tunnel_url"], url.c_str());
  EXPECT_EQ(row["local_target"], bj::value("127.0.0.1:" + std::to_string(target_->port())));
  EXPECT_EQ(row["edge_host"], "127.0.0.1");
}

TEST_F(TunnelE2E, SwitchingTheEndpointOffTakesItOffTheEdge) {
  addProject("blog", "Blog", "blog.wendrift.test");
  ASSERT_TRUE(reaches("blog", "connected")) << bj::serialize(status("blog"));
  ASSERT_EQ(edge_->registeredUrls(), std::set<std::string>{"blog.wendrift.test"});

  auto off = call("endpoints.set-enabled",
                  bj::object{{"project_id", "blog"}, {"service_id", "web"}, {"idx", 0}, {"enabled", false}});
  ASSERT_TRUE(off.is_object()) << off;
  EXPECT_TRUE(eventually([&] { return edge_->registeredUrls().empty(); }, kSlow));
  // An empty URL set could also come from a lost connection. Looking for the message itself proves
  // that the daemon took the tunnel down on purpose.
  bool deregistered = false;
  for (auto& e : edge_->received()) deregistered |= e.type == "tunnel_deregister";
  EXPECT_TRUE(deregistered);
  EXPECT_TRUE(reaches("blog", "idle")) << bj::serialize(status("blog"));
  EXPECT_TRUE(visit("blog.wendrift.test").starts_with("HTTP/1.1 502"));
  // Switched off is not removed: the backend keeps the registration, and
  // the tunnel stays listed.
  EXPECT_TRUE(backend_.requests("DELETE", "/api/v1/tunnel").empty());
  auto list = call("tunnel.list");
  ASSERT_TRUE(list.is_array()) << list;
  EXPECT_EQ(list.as_array().size(), 1u) << list;
}

TEST_F(TunnelE2E, FatalRejectionStandsUntilTheConfigurationChanges) {
  // Set before the project exists, because adding it is what makes the daemon register.
  // registration() then answers 403 with code 100, which has to surface as error_code
  // tunnel_limit, with the backend's message passed on unchanged.
  refuseRegistrations_ = true;
  addProject("full", "Full", "full.wendrift.test");
  ASSERT_TRUE(reaches("full", "error")) << bj::serialize(status("full"));
  auto st = status("full");
  EXPECT_EQ(st["fatal"], true) << st;
  EXPECT_EQ(st["error_code"], "tunnel_limit") << st;
  EXPECT_EQ(st["error"], "Tunnel limit reached") << st;

  // Not retried by itself.
  auto asked = registrationsAsked();
  // How many requests precede the error state is left open; what matters is that the count stands
  // still across the sleep below.
  EXPECT_GE(asked, 1u);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(registrationsAsked(), asked);
  EXPECT_EQ(status("full")["status"], "error");

  // Lifted before the rename, since the rename itself sets off the new attempt and another refusal
  // would stand just like the first. The new name leaves the endpoint and its URL alone, so a
  // change elsewhere in the project is enough to try again.
  refuseRegistrations_ = false;
  auto renamed = call("projects.set-name", bj::object{{"id", "full"}, {"name", "Fuller"}});
  ASSERT_EQ(bj::serialize(renamed), R"({"status":"ok"})");
  EXPECT_TRUE(reaches("full", "connected")) << bj::serialize(status("full"));
  EXPECT_GT(registrationsAsked(), asked);
  EXPECT_EQ(edge_->registeredUrls(), std::set<std::string>{"full.wendrift.test"});
}

// Once a daemon has exited the edge holds nothing of it: every tunnel was
// deregistered and the connection closed (QUIC CONNECTION_CLOSE, SSH
// disconnect), well before the edge's 60 s idle timeout would end it.
void expectTheEdgeLetGo(const FakeEdge& edge) {
  EXPECT_TRUE(eventually([&] { return edge.liveConnections() == 0; }, 15s)) << "the connection was left open";
  // Not polled: once the last connection is gone, no URL may be left behind.
  EXPECT_EQ(edge.registeredUrls(), std::set<std::string>{});
}

TEST_F(TunnelE2E, BlockedUdpFallsBackToSshOverTls) {
  // Must precede addProject, or the first attempt could succeed over QUIC and SSH would never be
  // tried. The single password expected below means one SSH login, made with the account key.
  edge_->dropPackets(true);
  addProject("api", "Api", "api.wendrift.test");
  ASSERT_TRUE(reaches("api", "connected")) << bj::serialize(status("api"));
  EXPECT_EQ(edge_->sshPasswords(), std::vector<std::string>{kAccountKey});
  auto answer = visit("api.wendrift.test");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;

  // rpc_ and events_ are still connected at this point, so the daemon has to exit with 0 even
  // though clients have not left.
  EXPECT_EQ(bj::serialize(call("daemon.stop")), R"({"status":"stopping"})");
  EXPECT_EQ(daemon_->wait(30s), 0);
  expectTheEdgeLetGo(*edge_);
}

TEST_F(TunnelE2E, EdgeRestartIsFollowedByAReconnect) {
  addProject("docs", "Docs", "docs.wendrift.test");
  ASSERT_TRUE(reaches("docs", "connected")) << bj::serialize(status("docs"));
  // The daemon received the edge port in its environment when it started and cannot learn a new
  // one, so the second edge has to listen on the same port.
  const auto port = edge_->port();
  edge_->stop();
  edge_ = startEdge(port);

  // The edge is asked before the daemon, whose status may still say connected from before the
  // restart. The new FakeEdge starts without registrations, so the URL can only be there because
  // the daemon registered it again.
  EXPECT_TRUE(eventually([&] { return edge_->registeredUrls().count("docs.wendrift.test") == 1; }, kSlow));
  EXPECT_TRUE(reaches("docs", "connected")) << bj::serialize(status("docs"));
  auto answer = visit("docs.wendrift.test");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

TEST_F(TunnelE2E, DaemonStopDeletesQuickTunnelsOnly) {
  // There is no quick.register call here, so just the id, name and URL set this project apart from
  // the kept one.
  addProject("_quick_http_3000_abcd1234", "quick", "quick.wendrift.test");
  addProject("kept", "Kept", "kept.wendrift.test");
  ASSERT_TRUE(reaches("_quick_http_3000_abcd1234", "connected"));
  ASSERT_TRUE(reaches("kept", "connected"));
  // Nothing was deleted so far, so the one DELETE counted after the exit belongs to the stop. It
  // needs no polling, because a process that has ended sends no more requests.
  ASSERT_TRUE(backend_.requests("DELETE", "/api/v1/tunnel").empty());

  EXPECT_EQ(bj::serialize(call("daemon.stop")), R"({"status":"stopping"})");
  EXPECT_EQ(daemon_->wait(30s), 0);
  auto deletes = backend_.requests("DELETE", "/api/v1/tunnel");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(bj::parse(deletes[0].body).at("tunnel_url"), "quick.wendrift.test");
  EXPECT_EQ(deletes[0].header("Authorization"), std::string("Bearer ") + kAccountKey);
  expectTheEdgeLetGo(*edge_);
}

// Traffic that runs until stopped: requests through the local proxy and
// visits through the edge. Failures are expected while the daemon goes away
// under it; only answers are counted.
class Load {
 public:
  // Six threads start at once: three clients of the local proxy, two visitors at the edge and one
  // stalled client. The host names must match the two endpoints that the test writes to shop.yml.
  Load(int proxyPort, int edgePort) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this, proxyPort] { loop(proxyPort, "app.local", proxied_); });
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this, edgePort] { loop(edgePort, "shop.wendrift.test", tunnelled_); });
    // A client that never finishes its request head, open at shutdown.
    threads_.emplace_back([this, proxyPort] { stall(proxyPort); });
  }
  // Joining is required even when an ASSERT leaves the test early, because destroying a joinable
  // std::thread terminates the program. The flag is seen between requests, so a thread waiting for
  // an answer first finishes that wait.
  ~Load() {
    done_ = true;
    for (auto& t : threads_) t.join();
  }
  int proxied() const { return proxied_; }
  int tunnelled() const { return tunnelled_; }

 private:
  static bool connect(tcp::socket& s, int port) {
    boost::system::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
    if (ec) return false;
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }
  // Asio's blocking reads wait on when SO_RCVTIMEO expires; this one gives
  // up after 5 s, so a visitor whose request went to a daemon that is gone
  // lets the load end.
  static void readSome(tcp::socket& s, std::string& out, boost::system::error_code& ec) {
    pollfd p{s.native_handle(), POLLIN, 0};
    // A timeout returns 0 and a failed poll returns -1; both end up as timed_out, so callers have
    // one error code to check.
    if (::poll(&p, 1, 5000) != 1) {
      ec = asio::error::timed_out;
      return;
    }
    char buf[4096];
    // At end of stream or on an error n is 0 and ec is set, so the append adds nothing and the
    // caller's loop ends.
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
  }
  void loop(int port, const std::string& host, std::atomic<int>& answers) {
    while (!done_) {
      asio::io_context io;
      tcp::socket s(io);
      if (!connect(s, port)) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      // Keep-alive requests on one connection until it breaks.
      std::string req = "GET /load HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
      // After 20 requests the connection is replaced, so the load mixes fresh connections with
      // reused ones.
      for (int n = 0; n < 20 && !done_; ++n) {
        boost::system::error_code ec;
        asio::write(s, asio::buffer(req), ec);
        std::string head;
        while (!ec && head.find("\r\n\r\n") == std::string::npos) readSome(s, head, ec);
        if (ec) break;
        // Lowercasing keeps the length, so a position found in this copy is also valid in head.
        std::string lower = head;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto at = lower.find("content-length: ");
        // Without a length the end of the body is unknown and the connection cannot be reused, so
        // it is dropped and the answer is not counted.
        if (at == std::string::npos) break;
        // The name with its colon and space is 16 characters long, and stoul stops at the line
        // end. The read that completed the head may already hold part of the body: with a length
        // of 5 and "he" after the blank line, want is 5, have is 2, and 3 more bytes are read.
        // Leaving them unread would put them in front of the next answer's head.
        std::size_t want = std::stoul(head.substr(at + 16)), have = head.size() - head.find("\r\n\r\n") - 4;
        std::string rest;
        while (!ec && have + rest.size() < want) readSome(s, rest, ec);
        if (ec) break;
        // Only a complete 200 counts. A 502 from the edge while the daemon is away is read to its
        // end and the connection stays in use.
        if (head.starts_with("HTTP/1.1 200")) ++answers;
      }
    }
  }
  void stall(int port) {
    while (!done_) {
      asio::io_context io;
      tcp::socket s(io);
      if (connect(s, port)) {
        boost::system::error_code ec;
        // The blank line that would end the head is missing, so the server keeps waiting for more
        // of this request.
        asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: app.local\r\n")), ec);
        char b;
        s.read_some(asio::buffer(&b, 1), ec);  // until the daemon closes it or the read times out
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<int> proxied_{0}, tunnelled_{0};
  // Declared last so that the flag and the counters are initialized before a thread can use them.
  std::vector<std::thread> threads_;
};

TEST_F(TunnelE2E, StopsCleanlyUnderProxyAndTunnelLoad) {
  // Signals are the daemon's own only once it has started.
  auto started = [&] { return daemon_->err().find("daemon started") != std::string::npos; };
  // The fixture's daemon runs with the configuration from SetUp. It is stopped first, so that the
  // files below are written while no daemon is running and the next one reads them at its start.
  rpc_.reset();
  events_.reset();
  ASSERT_TRUE(eventually(started, kSlow)) << tail(daemon_->err());
  daemon_->signal(SIGTERM);
  ASSERT_EQ(daemon_->wait(30s), 0);
  // The load sends requests without end, and the target would otherwise keep a record of them.
  target_->setRecording(false);
  const int proxyPort = testing::unusedLoopbackPort();
  // The unnamed stream closes at the end of the statement, so the file is complete before a daemon
  // is started.
  std::ofstream(data + "/config.yml") << "account-key: " << kAccountKey << "\nproxy_http:\n  enabled: true\n  port: "
                                      << proxyPort << "\n";
  // One service with two endpoints on the same target: app.local has no provider and is reached
  // through the local proxy, while shop.wendrift.test goes through the tunnel.
  std::ofstream(projects + "/shop.yml") << "name: Shop\nservices:\n  web:\n    target: http://127.0.0.1:"
                                        << target_->port()
                                        << "\n    endpoints:\n      - url: app.local\n"
                                           "      - url: shop.wendrift.test\n        provider: wendrift\n";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    daemon_ =
        std::make_unique<Process>(std::vector<std::string>{WENDRIFT_BIN, "start", "--accept-terms"}, env, home.path());
    // An accepting socket comes before the end of startup, which is why the log is checked
    // separately before the signal is sent.
    ASSERT_TRUE(eventually([&] { return RawClient(socket).connected(); }, 30s)) << daemon_->err();
    rpc_ = std::make_unique<RawClient>(socket);
    {
      // The inner block keeps the traffic running through the whole shutdown and joins its threads
      // before the log is examined.
      Load load(proxyPort, edge_->httpPort());
      // At least six answers on each path show that both are carrying traffic when the stop
      // arrives.
      ASSERT_TRUE(eventually([&] { return load.proxied() > 5 && load.tunnelled() > 5; }, kSlow))
          << load.proxied() << " " << load.tunnelled() << "\n"
          << tail(daemon_->err());
      rpc_.reset();
      ASSERT_TRUE(eventually(started, kSlow)) << tail(daemon_->err());
      // Even rounds stop by signal and odd rounds by the stop command, ten of each.
      if (round % 2 == 0) {
        daemon_->signal(SIGTERM);
      } else {
        auto stop = testing::runToEnd({WENDRIFT_BIN, "stop"}, env, home.path());
        EXPECT_EQ(stop.status, 0) << stop.err;
      }
      ASSERT_EQ(daemon_->wait(30s), 0) << tail(daemon_->err());
    }
    std::string err = daemon_->err();
    auto stopped = err.find("daemon stopped");
    ASSERT_NE(stopped, std::string::npos) << tail(err);
    // Nothing may be logged after the "daemon stopped" line. If that line lacks its newline, find
    // returns npos, adding 1 wraps to 0, and the whole log is compared with "", so the check fails
    // then too.
    EXPECT_EQ(err.substr(err.find('\n', stopped) + 1), "") << tail(err);
  }
}

// A tunnel endpoint whose visitors the target can tell apart by X-Endpoint;
// password empty: no login.
bj::object taggedEndpoint(const std::string& url, const std::string& tag, const std::string& password = "") {
  // The URL is always given, and the fake backend hands back the URL it was asked for, so the
  // tests know each name in advance.
  bj::object e{{"provider", "wendrift"},
               {"url", url},
               {"headers", bj::array{bj::object{{"name", "X-Endpoint"}, {"value", tag}}}}};
  if (!password.empty()) e["basic_auth"] = bj::array{bj::object{{"username", "u"}, {"password", password}}};
  return e;
}

// Edits made while every tunnel is live: each one deletes exactly the URLs
// it removed, leaves the other tunnels on the same edge connection, and
// every visitor reaches the endpoint that now holds the URL, with its login.
TEST_F(TunnelE2E, EditsWhileTunnelsAreLive) {
  const std::string target = "http://127.0.0.1:" + std::to_string(target_->port());
  // Takes services as service id to endpoint array and wraps each array in place: {"web": [...]}
  // becomes {"web": {"target": ..., "endpoints": [...]}}. The map is passed by value, so the
  // caller's object stays as it was. The client is a parameter because the quick project has to be
  // added on its own connection.
  auto addServices = [&](RawClient& client, const std::string& id, bj::object services) {
    for (auto& kv : services) {
      bj::value endpoints = kv.value();
      kv.value() = bj::object{{"target", target}, {"endpoints", std::move(endpoints)}};
    }
    bj::object project{{"name", id}, {"services", services}};
    return bj::serialize(callOn(client, "projects.add", bj::object{{"id", id}, {"project", project}}));
  };
  const std::string ok = R"({"status":"ok"})";
  ASSERT_EQ(addServices(*rpc_, "gone", {{"web", bj::array{taggedEndpoint("gone.wendrift.test", "gone")}}}), ok);
  ASSERT_EQ(addServices(*rpc_, "multi",
                        {{"web", bj::array{taggedEndpoint("m0.wendrift.test", "m0"),
                                           taggedEndpoint("m1.wendrift.test", "m1", "pw1"),
                                           taggedEndpoint("m2.wendrift.test", "m2")}},
                         {"api", bj::array{taggedEndpoint("svc.wendrift.test", "svc")}}}),
            ok);
  ASSERT_EQ(addServices(*rpc_, "solo",
                        {{"web", bj::array{taggedEndpoint("solo.wendrift.test", "solo")}},
                         {"docs", bj::array{taggedEndpoint("docs.wendrift.test", "docs")}}}),
            ok);
  ASSERT_EQ(addServices(*rpc_, "ren", {{"web", bj::array{taggedEndpoint("ren.wendrift.test", "ren")}}}), ok);
  const std::string quickId = "_quick_http_3000_e2e00001";
  // The quick project is tied to this second connection, which the last edit closes. Registering
  // it through rpc_ would leave no way to end it without losing the connection the other calls
  // use.
  auto quickClient = std::make_unique<RawClient>(socket);
  ASSERT_EQ(bj::serialize(callOn(*quickClient, "quick.register", bj::object{{"project_id", quickId}})), ok);
  ASSERT_EQ(addServices(*quickClient, quickId, {{"web", bj::array{taggedEndpoint("quick.wendrift.test", "quick")}}}),
            ok);

  std::set<std::string> live = {"gone.wendrift.test", "m0.wendrift.test",   "m1.wendrift.test",
                                "m2.wendrift.test",   "svc.wendrift.test",  "solo.wendrift.test",
                                "docs.wendrift.test", "ren.wendrift.test",  "quick.wendrift.test"};
  ASSERT_TRUE(eventually([&] { return edge_->registeredUrls() == live; }, kSlow));
  // All nine tunnels share one connection. The same count at the end shows that no edit made the
  // daemon reconnect.
  ASSERT_EQ(edgeConnects(), 1u);

  const std::string login = "Authorization: Basic dTpwdzE=\r\n";  // u:pw1
  struct Visit {
    std::string host;
    std::string extra;    // request header lines
    std::string status;   // "200", "401" or "502"
    std::string reached;  // the X-Endpoint the target saw, for a 200
  };
  // deleted and added hold just what this edit changes; the loop adds them up. The edits run in
  // order on the same daemon, so moving an entry can change what its indexes and its visits refer
  // to.
  struct Edit {
    std::string name;
    std::function<bj::value()> apply;
    std::set<std::string> deleted;
    std::set<std::string> added;
    std::vector<Visit> visits;
  } edits[] = {
      {"remove a project",
       [&] { return call("projects.remove", bj::object{{"id", "gone"}}); },
       {"gone.wendrift.test"},
       {},
       {{"gone.wendrift.test", "", "502", ""}, {"m1.wendrift.test", login, "200", "m1"}}},
      {"add a project after the removal",
       [&] {
         // addServices returns a string, wrapped here to fit apply's return type; the loop accepts
         // that "ok" text as well as an object.
         return bj::value(addServices(*rpc_, "late", {{"web", bj::array{taggedEndpoint("late.wendrift.test", "late")}}}));
       },
       {},
       {"late.wendrift.test"},
       {{"late.wendrift.test", "", "200", "late"}}},
      {"remove a service",
       [&] { return call("services.remove", bj::object{{"project_id", "multi"}, {"service_id", "api"}}); },
       {"svc.wendrift.test"},
       {},
       {{"svc.wendrift.test", "", "502", ""}}},
      {"remove the first of three endpoints",
       [&] {
         // Index 0 is m0, so m1 moves from 1 to 0 and m2 from 2 to 1. The 401 for m1 shows that
         // its login moved along, and the open m2 shows that the login did not stay behind at
         // index 1.
         return call("endpoints.remove", bj::object{{"project_id", "multi"}, {"service_id", "web"}, {"idx", 0}});
       },
       {"m0.wendrift.test"},
       {},
       {{"m1.wendrift.test", "", "401", ""},
        {"m1.wendrift.test", login, "200", "m1"},
        {"m2.wendrift.test", "", "200", "m2"},
        {"m0.wendrift.test", "", "502", ""}}},
      {"remove the last endpoint of a service",
       [&] { return call("endpoints.remove-by-url", bj::object{{"url", "solo.wendrift.test"}}); },
       {"solo.wendrift.test"},
       {},
       {{"solo.wendrift.test", "", "502", ""}, {"docs.wendrift.test", "", "200", "docs"}}},
      {"rename a URL",
       [&] {
         // A rename counts as one URL deleted and one added. The tag stays "ren" because the
         // header belongs to the endpoint, not to its URL.
         return call("endpoints.set-url", bj::object{{"project_id", "ren"},
                                                     {"service_id", "web"},
                                                     {"idx", 0},
                                                     {"url", "renamed.wendrift.test"}});
       },
       {"ren.wendrift.test"},
       {"renamed.wendrift.test"},
       {{"renamed.wendrift.test", "", "200", "ren"}, {"ren.wendrift.test", "", "502", ""}}},
      {"a closed client's quick project",
       [&] {
         // Closing the connection is the whole edit; no call is made, so the expected answer is
         // returned by hand.
         quickClient.reset();
         return bj::value(ok);
       },
       {"quick.wendrift.test"},
       {},
       {{"quick.wendrift.test", "", "502", ""}, {"m2.wendrift.test", "", "200", "m2"}}},
  };

  // Grows over the edits, because deletedUrls() gathers every DELETE since the start. Comparing
  // for equality also catches a URL that was deleted without being asked for.
  std::set<std::string> deleted;
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    auto result = edit.apply();
    // A failed call comes back as a string starting with "error: ", which is neither an object nor
    // the ok text.
    ASSERT_TRUE(result.is_object() || result == ok.c_str()) << result;
    deleted.insert(edit.deleted.begin(), edit.deleted.end());
    for (const auto& url : edit.deleted) live.erase(url);
    live.insert(edit.added.begin(), edit.added.end());
    EXPECT_TRUE(eventually([&] { return deletedUrls() == deleted; }, kSlow)) << edit.name;
    EXPECT_TRUE(eventually([&] { return edge_->registeredUrls() == live; }, kSlow)) << edit.name;
    for (const auto& v : edit.visits) {
      SCOPED_TRACE(v.host + " " + v.extra);
      // Taken before the visit, so that a 401 or 502 can be shown to leave the target's count
      // unchanged and a 200 to raise it by exactly one.
      auto seen = target_->seen().size();
      auto answer = visit(v.host, "/hello", v.extra);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + v.status)) << answer;
      if (v.status != "200") {
        EXPECT_EQ(target_->seen().size(), seen) << "never reaches the target";
        continue;
      }
      ASSERT_EQ(target_->seen().size(), seen + 1);
      EXPECT_EQ(target_->seen().back().headers["x-endpoint"], v.reached);
    }
  }
  EXPECT_EQ(edgeConnects(), 1u) << "the other tunnels stayed on their connection";

  // The refs followed the shift: m1 and m2 are listed at their new indexes.
  auto list = call("tunnel.list");
  ASSERT_TRUE(list.is_array()) << list;
  std::map<std::string, std::int64_t> indexes;
  for (auto& row : list.as_array())
    indexes[std::string(row.at("tunnel_url").as_string())] = row.at("endpoint_idx").as_int64();
  // Five remain: late, m1, m2, docs and renamed. A removed tunnel that was still listed would
  // raise the number.
  EXPECT_EQ(indexes.size(), live.size()) << list;
  EXPECT_EQ(indexes["m1.wendrift.test"], 0) << list;
  EXPECT_EQ(indexes["m2.wendrift.test"], 1) << list;
  EXPECT_EQ(daemon_->err().find("reconcile panic"), std::string::npos) << tail(daemon_->err());
}

}  // namespace
}  // namespace wendrift::e2e
