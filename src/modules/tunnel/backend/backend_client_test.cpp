/*
 * Runs the client against a scripted fake backend and checks both sides of the exchange: the
 * requests the fake recorded and the records or errors the caller gets. A test scripts an answer
 * for a method and path, makes the call, then compares body text, headers, message or sentinel.
 * The cases cover registration, the edge list and deletion, then lost connections, time-outs, size
 * limits, connection reuse and settings from the environment. Scripted answers stay in place until
 * replaced, and some tests rely on that.
 */
#include "modules/tunnel/backend/backend_client.hpp"

#include <cstdlib>
#include <functional>

#include "modules/tunnel/backend/client_fixture.hpp"

namespace wendrift::tunnel {
namespace {

using fakes::Answer;

class BackendClientTest : public ClientFixture {};

TEST_F(BackendClientTest, RegisterSendsRecordInFieldOrderWithHeaders) {
  fake.on("POST", "/api/v1/tunnel",
          Answer::json(201, R"({"tunnel_url":"app.wendrift.test","otp":"o1",)"
                            R"("edge_server":{"id":"e1","hostname":"edge1.wendrift.test","region":"eu"}})"));
  TunnelOpts opts{"app", "", "http", "e1", "dev-123"};
  // The surface set on the context is what ends the User-Agent with via/cli below; the plain
  // context further down gives via/daemon.
  auto reg = run(client->registerTunnel(surface::withSurface(Context(), surface::kCLI), key, opts));
  EXPECT_EQ(reg.tunnelURL, "app.wendrift.test");
  EXPECT_EQ(reg.otp, "o1");
  ASSERT_TRUE(reg.edgeServer);
  // The port is not in the scripted answer. It comes from the client's options.
  EXPECT_EQ(reg.edgeServer->address(), "edge1.wendrift.test:443");

  auto reqs = fake.requests("POST", "/api/v1/tunnel");
  ASSERT_EQ(reqs.size(), 1u);
  auto& r = reqs[0];
  // The body is compared as text, so field order counts. The empty tunnel URL is left out, and the
  // device id travels in a header instead of the body.
  EXPECT_EQ(r.body, R"({"subdomain_hint":"app","protocol":"http","edge_id":"e1"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer ak_test");
  EXPECT_EQ(r.header("x-cli-version"), "1.3.1");
  EXPECT_FALSE(r.hasHeader("x-desktop-version"));
  EXPECT_EQ(r.header("x-device-id"), "dev-123");
  EXPECT_EQ(r.header("User-Agent"), "wendrift-daemon/1.3.1 (standalone; linux) via/cli");

  // A desktop version once reported; no device id, no edge in the answer.
  version->setDesktopVersion("2.0.0");
  fake.on("POST", "/api/v1/tunnel", Answer::json(200, R"({"tunnel_url":"b.wendrift.test","otp":"o2"})"));
  // The same client is used again, so the desktop version must be read for each request and not
  // fixed when the client is built.
  reg = run(client->registerTunnel(Context(), key, TunnelOpts{"", "b.wendrift.test", "", "", ""}));
  EXPECT_FALSE(reg.edgeServer);
  reqs = fake.requests("POST", "/api/v1/tunnel");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"tunnel_url":"b.wendrift.test"})");
  EXPECT_EQ(reqs[1].header("x-desktop-version"), "2.0.0");
  EXPECT_FALSE(reqs[1].hasHeader("x-device-id"));
  EXPECT_EQ(reqs[1].header("User-Agent"), "wendrift-daemon/1.3.1 (standalone; linux) via/daemon");
}

TEST_F(BackendClientTest, ListEdgesAndDeleteWireShape) {
  fake.on("GET", "/api/v1/edge-servers",
          Answer::json(200, R"({"edge_servers":[{"id":"a","hostname":"a.test","region":"eu"},)"
                            R"({"id":"b","hostname":"b.test","region":"us"}]})"));
  auto edges = run(client->listEdgeServers(Context(), key));
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].id, "a");
  EXPECT_EQ(edges[1].address(), "b.test:443");
  auto get = fake.requests("GET", "/api/v1/edge-servers").at(0);
  EXPECT_EQ(get.body, "");
  // A request without a body must not name a content type.
  EXPECT_FALSE(get.hasHeader("Content-Type"));
  EXPECT_EQ(get.header("Authorization"), "Bearer ak_test");
  // The version header belongs to registration and must not appear on other calls.
  EXPECT_FALSE(get.hasHeader("x-cli-version"));

  run(client->deleteTunnel(Context(), key, "a.wendrift.test"));
  auto del = fake.requests("DELETE", "/api/v1/tunnel").at(0);
  EXPECT_EQ(del.body, R"({"tunnel_url":"a.wendrift.test"})");
  EXPECT_EQ(del.header("Content-Type"), "application/json");
  EXPECT_FALSE(del.hasHeader("x-cli-version"));

  // An empty list is a valid answer and not a decoding error.
  fake.on("GET", "/api/v1/edge-servers", Answer::json(200, R"({"edge_servers":[]})"));
  EXPECT_TRUE(run(client->listEdgeServers(Context(), key)).empty());
}

TEST_F(BackendClientTest, DevelopmentModeDialsLoopbackEdges) {
  // A second client in development mode talks to the same fake, so the difference in the addresses
  // comes from the options alone.
  BackendClient dev(options(true));
  fake.on("GET", "/api/v1/edge-servers",
          Answer::json(200, R"({"edge_servers":[{"id":"a","hostname":"a.test","region":"eu"}]})"));
  EXPECT_EQ(run(dev.listEdgeServers(Context(), key)).at(0).address(), "127.0.0.1:9443");
  // The edge server here has no region, and it must still decode and get the loopback address.
  fake.on("POST", "/api/v1/tunnel",
          Answer::json(201, R"({"tunnel_url":"x","otp":"o","edge_server":{"id":"a","hostname":"a.test"}})"));
  EXPECT_EQ(run(dev.registerTunnel(Context(), key, {})).edgeServer->address(), "127.0.0.1:9443");
}

// Every scripted status of the tunnel calls, with the text and sentinel.
TEST_F(BackendClientTest, StatusesMapToErrorsAndSentinels) {
  // At 2 MiB this is twice kMaxResponseBody. In a registration answer the cut leaves broken JSON
  // and a decoding error; in a failed edge list the first 1048576 bytes are shown.
  const std::string big(2 * 1048576, 'x');
  struct Case {
    const char* call;  // "register", "list" or "delete"
    unsigned status;
    std::string body;
    // A text that starts with "Decoding" and ends in ": " is compared as a prefix, other texts in
    // full.
    std::string want;  // "" for success
    // Null means that no sentinel is checked, not that none may be present.
    const Sentinel* sentinel;
  } cases[] = {
      {"register", 403, R"({"code":100,"message":"You have 3 of 3 tunnels"})", "You have 3 of 3 tunnels",
       &kErrTunnelLimitReached},
      {"register", 403, R"({"code":100,"message":""})", "Tunnel limit reached", &kErrTunnelLimitReached},
      {"register", 403, R"({"code":101,"message":"gone"})", "Public URL domain has expired", &kErrDomainExpired},
      {"register", 403, R"({"code":102,"message":"nope"})", "Custom domain not added to your account",
       &kErrCustomDomainNotAdded},
      {"register", 403, R"({"code":103,"message":"taken"})", "Custom domain is already in use",
       &kErrCustomDomainInUse},
      {"register", 403, R"({"code":114,"message":"Max 50 comments"})", "Max 50 comments", &kErrCommentLimitReached},
      {"register", 403, R"({"code":999,"message":"x"})", R"(Backend returned 403: {"code":999,"message":"x"})",
       nullptr},
      {"register", 403, "forbidden!", "Backend returned 403: forbidden!", nullptr},
      {"register", 409, "", "Tunnel URL is already in use", &kErrTunnelURLInUse},
      {"register", 429, "slow down", "Backend returned HTTP 429: slow down", nullptr},
      {"register", 502, "", "Wendrift is temporarily unavailable. Retrying shortly. (HTTP 502)",
       &kErrBackendUnavailable},
      {"register", 504, "", "Wendrift is temporarily unavailable. Retrying shortly. (HTTP 504)",
       &kErrBackendUnavailable},
      {"register", 500, R"({"message":"ignored here"})", R"(Backend returned HTTP 500: {"message":"ignored here"})",
       nullptr},
      {"register", 201, "{not json", "Decoding response: ", nullptr},
      {"register", 200, R"({"tunnel_url":"x","otp":")" + big + R"("})", "Decoding response: ", nullptr},
      {"list", 503, "down", "Backend returned HTTP 503: down", nullptr},
      {"list", 200, R"({"edge_servers":5})", "Decoding edge servers: ", nullptr},
      {"list", 500, big, "Backend returned HTTP 500: " + big.substr(0, 1048576), nullptr},
      {"delete", 200, "", "", nullptr},
      {"delete", 204, "", "", nullptr},
      {"delete", 404, "", "", nullptr},
      {"delete", 406, "", "", nullptr},
      {"delete", 503, "", "Wendrift is temporarily unavailable. Retrying shortly. (HTTP 503)",
       &kErrBackendUnavailable},
      {"delete", 400, "bad", "Backend returned HTTP 400: bad", nullptr},
  };
  for (auto& c : cases) {
    // The body is cut to 60 characters so that a failure does not print the 2 MiB ones.
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.status) + " " + c.body.substr(0, 60));
    std::shared_ptr<Error> err;
    std::string got;
    if (std::string_view(c.call) == "register") {
      // Scripting the answer inside the loop replaces the one from the case before.
      fake.on("POST", "/api/v1/tunnel", Answer(c.status, c.body));
      got = failure(client->registerTunnel(Context(), key, {}), &err);
    } else if (std::string_view(c.call) == "list") {
      fake.on("GET", "/api/v1/edge-servers", Answer(c.status, c.body));
      got = failure(client->listEdgeServers(Context(), key), &err);
    } else {
      fake.on("DELETE", "/api/v1/tunnel", Answer(c.status, c.body));
      got = failure(client->deleteTunnel(Context(), key, "x"), &err);
    }
    // What follows the prefix is the JSON code's own wording, which this test does not pin down.
    if (hasSuffix(c.want, ": ") && c.want.rfind("Decoding", 0) == 0)
      EXPECT_TRUE(hasPrefix(got, c.want)) << got.substr(0, 200);
    else
      EXPECT_EQ(got, c.want);
    if (c.sentinel) {
      ASSERT_TRUE(err);
      // The error is wrapped once more first, because callers add context and the sentinel must
      // still be found beneath it.
      EXPECT_TRUE(is(Error::wrap("Outer", *err), *c.sentinel));
    }
  }
}

TEST_F(BackendClientTest, NoAnswerIsUnreachableAndKeepsTheCause) {
  const std::string prefix = "Can't reach Wendrift. Check your internet connection.: ";
  std::shared_ptr<Error> err;

  // The connection ends without an answer, so there is no status to report and the call must give
  // the unreachable error.
  fake.on("POST", "/api/v1/tunnel", Answer::dropped());
  EXPECT_TRUE(hasPrefix(failure(client->registerTunnel(Context(), key, {}), &err), prefix));
  EXPECT_TRUE(is(*err, kErrBackendUnreachable));

  // The caller's cancellation ends a hanging request.
  fake.on("POST", "/api/v1/tunnel", Answer::hanging());
  auto [ctx, cancel] = Context::withCancel(Context());
  // The call runs on the runtime's executor and reports through a future, which leaves this thread
  // free to cancel it. The loop below waits for a count of 2 because the dropped request above was
  // the first, so the cancellation meets a request the fake has already received.
  auto fut = boost::asio::co_spawn(rt.executor(), client->registerTunnel(ctx, key, {}), boost::asio::use_future);
  while (fake.requests("POST", "/api/v1/tunnel").size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel();
  try {
    // get rethrows what the coroutine threw; reaching the next line means the cancelled call
    // succeeded.
    fut.get();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(hasPrefix(e.message(), prefix)) << e.message();
    EXPECT_TRUE(hasSuffix(e.message(), "context canceled")) << e.message();
    EXPECT_TRUE(is(e, kErrBackendUnreachable));
    // Both the unreachable sentinel and the cancellation must be found in one error, so a caller
    // can tell its own cancel from a network failure.
    EXPECT_TRUE(is(e, errors::kCanceled));
  }

  // The client's own time-out, shortened here.
  auto o = options();
  // The hanging answer is still scripted for this path, so nothing but the 100 ms limit can end
  // the call.
  o.timeout = std::chrono::milliseconds(100);
  BackendClient quick(o);
  EXPECT_TRUE(hasSuffix(failure(quick.registerTunnel(Context(), key, {}), &err), "context deadline exceeded"));
  EXPECT_TRUE(is(*err, errors::kDeadlineExceeded));

  // Nobody listening, and a server whose certificate is not trusted.
  auto closed = options();
  closed.baseURL = "https://127.0.0.1:1";
  // The temporary client lives to the end of the full expression, which is after failure has
  // returned.
  EXPECT_TRUE(hasPrefix(failure(BackendClient(closed).listEdgeServers(Context(), key)), prefix));
  auto untrusted = options();
  // Without the fixture's CA file the fake's certificate has no trusted issuer, so the TLS
  // handshake fails before a request is sent.
  untrusted.transport.caFile.clear();
  auto text = failure(BackendClient(untrusted).listEdgeServers(Context(), key));
  // The text must name the method and the full URL ahead of the TLS cause. The rest of the cause
  // is left open.
  EXPECT_TRUE(hasPrefix(text, prefix + "Get \"" + fake.baseURL() + "/api/v1/edge-servers\": tls: ")) << text;
}

TEST_F(BackendClientTest, BodyReadFailureAndErrorBodyCap) {
  // The status is a success but the body is incomplete, so the read failure must be reported and
  // not a JSON error.
  fake.on("POST", "/api/v1/tunnel", Answer::droppedMidBody(201, R"({"tunnel_url":"x","otp":"y"})"));
  EXPECT_EQ(failure(client->registerTunnel(Context(), key, {})), "Reading response: unexpected EOF");
  // Error bodies that break off are shown as far as they came.
  fake.on("DELETE", "/api/v1/tunnel", Answer::droppedMidBody(400, "abcdefgh"));
  // Half of the eight bytes arrive. Deletion does not check for a read failure, so the status and
  // those four bytes make up the message.
  EXPECT_EQ(failure(client->deleteTunnel(Context(), key, "x")), "Backend returned HTTP 400: abcd");
  // Error bodies of the calls that read a success body whole are still cut
  // at 1 MiB: an endless one ends the call there, not at the time-out.
  const std::string endless(4 * 1048576, 'e');
  // Of the 4 MiB body a quarter is shown. The stalled answer never completes, so a client that
  // waited for the end would run into its time-out and give another text.
  const std::string shown = "Backend returned HTTP 500: " + endless.substr(0, 1048576);
  fake.on("GET", "/api/v1/edge-servers", Answer::stalledMidBody(500, endless));
  EXPECT_EQ(failure(client->listEdgeServers(Context(), key)), shown);
  // The snapshot list is held to the same limit as the edge list.
  fake.on("GET", "/api/v1/snapshot/status", Answer::stalledMidBody(500, endless));
  EXPECT_EQ(failure(client->listActiveSnapshots(Context(), key)), shown);
}

TEST_F(BackendClientTest, ConnectionsArePooled) {
  // Each call finishes before the next begins, so one connection can serve all three. Calls
  // running at once would not show this.
  for (int i = 0; i < 3; ++i) run(client->listEdgeServers(Context(), key));
  EXPECT_EQ(fake.connections(), 1u);
}

TEST_F(BackendClientTest, SettingsComeFromTheEnvironment) {
  ::setenv("WENDRIFT_BACKEND_URL", fake.baseURL().c_str(), 1);
  ::setenv("WENDRIFT_CA_FILE", fake.caFile().c_str(), 1);
  ::setenv("WENDRIFT_EDGE_PORT", "7443", 1);
  // The variables are read during this call, so they have to be set before it.
  auto o = BackendClientOptions::fromEnvironment(false, version);
  // The fresh transport options are built while WENDRIFT_CA_FILE is still set; that variable is
  // removed at the very end of the test.
  o.transport = TransportOptions();
  o.transport.proxies = {};
  EXPECT_EQ(o.baseURL, fake.baseURL());
  fake.on("GET", "/api/v1/edge-servers", Answer::json(200, R"({"edge_servers":[{"hostname":"h"}]})"));
  // The port in the address shows that the value from the environment reaches the edge servers,
  // not just the options.
  EXPECT_EQ(run(BackendClient(o).listEdgeServers(Context(), key)).at(0).address(), "h:7443");
  ::unsetenv("WENDRIFT_BACKEND_URL");
  ::unsetenv("WENDRIFT_EDGE_PORT");
  // With the variables removed, the mode alone decides between the two built-in URLs.
  EXPECT_EQ(BackendClientOptions::fromEnvironment(false, version).baseURL, kProductionBackendURL);
  EXPECT_EQ(BackendClientOptions::fromEnvironment(true, version).baseURL, kDevelopmentBackendURL);
  EXPECT_EQ(BackendClientOptions::fromEnvironment(true, version).edgePort, "9443");
  ::unsetenv("WENDRIFT_CA_FILE");
}

}  // namespace
}  // namespace wendrift::tunnel
