/*
 * Tests the proxy module through a whole daemon on loopback: settings and proxy.* calls go in over
 * the RPC socket, and the outcome is read from real connections, status answers and notifications.
 * They cover certificate choice and caching, listeners that follow the settings, retries on a
 * taken port, connection tests and the shutdown order. Ports come from freePort, and each test
 * builds its own daemon in a temporary home.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include "modules/proxy/proxy_harness_test.hpp"

namespace wendrift::modules::proxy {
namespace {

using namespace testsupport;
using inspector::testsupport::RpcClient;
using ::testing::HasSubstr;

namespace bj = boost::json;

// The subject alternative names of the certificate a TLS client trusting
// only the root got for serverName; throws when the handshake or the
// verification fails.
std::vector<std::string> handshake(int port, const std::string& serverName, const std::string& rootPath) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // The daemon's own root is the only one loaded, so a certificate from any other issuer fails the
  // handshake.
  tls.load_verify_file(rootPath);
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> s(io, tls);
  s.set_verify_callback(asio::ssl::host_name_verification(serverName));
  // The server name sent here is what the proxy chooses a certificate by; the callback above
  // separately checks that the certificate received covers that name. Without this line the proxy
  // would not learn the name.
  SSL_set_tlsext_host_name(s.native_handle(), serverName.c_str());
  s.lowest_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  s.handshake(asio::ssl::stream_base::client);
  // The get1 call returns a reference of our own, released by X509_free below. The names are a
  // separate allocation and null when the certificate has no such extension, hence the check in
  // the loop.
  X509* cert = SSL_get1_peer_certificate(s.native_handle());
  std::vector<std::string> names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    auto* n = sk_GENERAL_NAME_value(sans, i);
    // The length is passed along because an ASN.1 string is not read as a null-terminated one.
    if (n->type == GEN_DNS)
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                         ASN1_STRING_length(n->d.dNSName));
  }
  GENERAL_NAMES_free(sans);
  X509_free(cert);
  // One request through the verified connection.
  std::string req = "GET /tls HTTP/1.1\r\nHost: " + serverName + "\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  // Added to the names so that one matcher checks both the certificate and the answer that came
  // through the connection.
  names.push_back("status " + std::to_string(res.result_int()));
  return names;
}

// Makes a real connection and drops it on return, so a running proxy sees a client that sends
// nothing.
bool listening(int port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  return !ec;
}

// Counts the notes received so far for both listeners together, since a note does not say which
// one changed.
int countStatusChanges(RpcClient& rpc) {
  int n = 0;
  for (const auto& note : rpc.notes())
    if (note.at("method") == "proxy.status-change") ++n;
  return n;
}

TEST(ProxyTls, ChoosesTheCertificateByServerName) {
  ProxyDaemon d;
  Target target;
  std::string url = "http://127.0.0.1:" + std::to_string(target.port);
  d.addService("p1", url, {endpoint("app.local", "https"), endpoint("*.app.local", "https"),
                           endpoint("plain.local", "http")});

  using ::testing::ElementsAre;
  using ::testing::UnorderedElementsAre;
  // The certificate is made for the group, not the name asked for: api.app.local gets the one for
  // app.local and *.app.local.
  auto group = handshake(d.httpsPort, "api.app.local", d.rootPath());
  EXPECT_THAT(group, UnorderedElementsAre("app.local", "*.app.local", "status 200"));
  EXPECT_THAT(target.lastRequest(), HasSubstr("X-Forwarded-Proto: https\r\n"));
  EXPECT_THAT(target.lastRequest(), HasSubstr("X-Forwarded-Port: " + std::to_string(d.httpsPort) + "\r\n"));
  // A certificate wildcard covers a single label, so *.app.local does not match
  // beta.api.app.local. The route still does, and the name gets a certificate and cache entry of
  // its own.
  auto deep = handshake(d.httpsPort, "beta.api.app.local", d.rootPath());
  EXPECT_THAT(deep, UnorderedElementsAre("beta.api.app.local", "*.beta.api.app.local", "status 200"));
  EXPECT_EQ(d.proxy->certCache().size(), 2u);
  // Both come from the cache the second time.
  EXPECT_NO_THROW(handshake(d.httpsPort, "app.local", d.rootPath()));
  EXPECT_NO_THROW(handshake(d.httpsPort, "beta.api.app.local", d.rootPath()));
  EXPECT_EQ(d.proxy->certCache().size(), 2u);
  // No https route: the handshake fails.
  EXPECT_ANY_THROW(handshake(d.httpsPort, "plain.local", d.rootPath()));
  EXPECT_ANY_THROW(handshake(d.httpsPort, "other.local", d.rootPath()));

  // A group that leaves the table leaves the cache.
  d.daemon->store()->removeProject("p1");
  EXPECT_EQ(d.proxy->certCache().size(), 0u);
}

TEST(ProxyListeners, FollowTheSettingsAndNotify) {
  // Both listeners are disabled, but their ports are in the settings, so the status shows an
  // address while nothing listens.
  ProxyDaemon d(false);
  RpcClient rpc(d.cfg.socketPath);
  auto st = rpc.result("proxy.status-http").as_object();
  EXPECT_EQ(st.at("is_active"), false);
  EXPECT_EQ(st.at("addr"), bj::value(":" + std::to_string(d.httpPort)));
  EXPECT_FALSE(listening(d.httpPort));

  EXPECT_EQ(rpc.result("proxy.set-enabled", R"({"scheme":"http","enabled":true})").at("status"), "ok");
  // No waiting here: the listener is expected to be open by the time the answer arrives.
  EXPECT_TRUE(listening(d.httpPort));
  EXPECT_EQ(rpc.result("proxy.status-http").at("is_active"), true);

  int moved = freePort();
  int before = countStatusChanges(rpc);
  rpc.result("proxy.set-port", R"({"scheme":"http","port":)" + std::to_string(moved) + "}");
  EXPECT_TRUE(listening(moved));
  EXPECT_FALSE(listening(d.httpPort));
  EXPECT_EQ(rpc.result("proxy.status-http").at("addr"), bj::value(":" + std::to_string(moved)));
  // One port change gives three notes: the HTTP listener stops, it starts on the new port, and the
  // disabled HTTPS listener is stopped again. The count is checked once more in case the wait
  // fails although all three are in.
  ASSERT_TRUE(rpc.waitNote([&](const std::string&, const bj::value&) { return countStatusChanges(rpc) >= before + 3; },
                           std::chrono::seconds(5)) ||
              countStatusChanges(rpc) >= before + 3);

  EXPECT_EQ(rpc.result("proxy.stop-http").at("status"), "stopped");
  EXPECT_FALSE(listening(moved));
  // Starting by hand uses the address the listener last had, here the moved port.
  EXPECT_EQ(rpc.result("proxy.start-http").at("status"), "started");
  EXPECT_TRUE(listening(moved));
  // Leaving out "enabled" means false, so this closes the listener.
  rpc.result("proxy.set-enabled", R"({"scheme":"http"})");
  EXPECT_FALSE(listening(moved));

  EXPECT_EQ(rpc.error("proxy.set-port", R"({"scheme":"http","port":70000})"), "Invalid port: 70000 (must be 1-65535)");
  EXPECT_EQ(rpc.error("proxy.set-port", R"({"scheme":"http","port":0})"), "Invalid port: 0 (must be 1-65535)");
  // The module passes the scheme on unchecked; the error comes out of the store update.
  EXPECT_EQ(rpc.error("proxy.set-enabled", R"({"scheme":"ftp","enabled":true})"),
            "Invalid scheme: \"ftp\" (expected \"http\" or \"https\")");
  // The port is expected as a string here, unlike in proxy.set-port, so a number is refused while
  // decoding.
  EXPECT_THAT(rpc.error("proxy.test-connection", R"({"port":3000})"), ::testing::StartsWith("Invalid params: "));
  EXPECT_EQ(rpc.error("proxy.nope"), "Unknown method: proxy.nope");
  EXPECT_EQ(rpc.result("proxy.refresh").at("status"), "refreshed");
}

TEST(ProxyListeners, RetriesAPortThatIsTaken) {
  int port = freePort();
  asio::io_context io;
  // The port is taken before the daemon exists, so the first listen is sure to fail and leave its
  // error in the status.
  auto blocker = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v6::any(), port));
  ProxyDaemon d(true, ProxyDaemon::fastRetries(), port);
  RpcClient rpc(d.cfg.socketPath);
  auto st = rpc.result("proxy.status-http").as_object();
  EXPECT_EQ(st.at("is_active"), false);
  EXPECT_THAT(std::string(st.at("error").as_string()), HasSubstr("address already in use"));
  // Frees the port. The retry delay is capped at 50 ms and the window is 20 s, so an attempt soon
  // finds it free.
  blocker.reset();
  ASSERT_TRUE(wendrift::testing::eventually([&] { return rpc.result("proxy.status-http").at("is_active") == true; }));
  EXPECT_EQ(rpc.result("proxy.status-http").at("error"), "");
}

TEST(ProxyListeners, RetryGivesUpAfterItsWindow) {
  int port = freePort();
  asio::io_context io;
  tcp::acceptor blocker(io, tcp::endpoint(asio::ip::address_v6::any(), port));
  ProxyOptions retrying;
  // With 10 ms between attempts and a 100 ms window there is room for several failures before the
  // loop gives up.
  retrying.retryFirstDelay = std::chrono::milliseconds(10);
  retrying.retryMaxDelay = std::chrono::milliseconds(10);
  retrying.retryWindow = std::chrono::milliseconds(100);
  ProxyDaemon d(true, retrying, port);
  RpcClient rpc(d.cfg.socketPath);
  // Attempts notify; once the window is over they stop.
  ASSERT_TRUE(wendrift::testing::eventually([&] {
    // Needs more than one note, then none for 150 ms, which is longer than the whole window and
    // many times the delay.
    int a = countStatusChanges(rpc);
    rpc.result("proxy.status-http");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    rpc.result("proxy.status-http");
    return a > 1 && countStatusChanges(rpc) == a;
  }));
  // With the port free again, a loop still alive would take it within the 100 ms wait; staying
  // down shows that none is left.
  blocker.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rpc.result("proxy.status-http").at("is_active"), false);
}

TEST(ProxyConnection, TestConnectionReportsInItsResult) {
  ProxyDaemon d;
  RpcClient rpc(d.cfg.socketPath);
  // The proxy's own HTTP listener serves as the target. Without a scheme the test is plain TCP.
  auto ok = rpc.result("proxy.test-connection", R"({"addr":"127.0.0.1","port":")" + std::to_string(d.httpPort) + "\"}");
  EXPECT_EQ(ok.at("success"), true);
  // Nobody listens on this port, and the failure comes back as a result, not as an RPC error. An
  // IPv6 address appears in brackets in its text.
  auto bad = rpc.result("proxy.test-connection", R"({"addr":"::1","port":")" + std::to_string(freePort()) + "\"}");
  EXPECT_EQ(bad.at("success"), false);
  EXPECT_THAT(std::string(bad.at("error").as_string()), HasSubstr("dial tcp [::1]:"));
}

// Stops after the proxy and checks the proxy is down by then.
class Witness : public modules::Module {
 public:
  explicit Witness(std::shared_ptr<ProxyModule> p) : proxy_(std::move(p)) {}
  std::string name() const override { return "witness"; }
  Task<void> init(const Context&, const Deps&) override { co_return; }
  Task<void> start(const Context&) override { co_return; }
  Task<void> stop(const Context&) override {
    // boundPort is 0 as soon as the proxy has given up its server.
    proxyDownAtStop = proxy_->boundPort("http") == 0;
    co_return;
  }
  Task<RpcResult> handleRPC(const Context&, const std::string& m, const std::string&) override {
    throwUnknownMethod(m);
  }
  // Atomic because stop runs on a runtime thread and the test reads it from its own.
  std::atomic<bool> proxyDownAtStop{false};

 private:
  std::shared_ptr<ProxyModule> proxy_;
};

TEST(ProxyShutdown, StopsBeforeTheOtherModules) {
  wendrift::testing::TempDir home;
  config::Config cfg = daemonConfig(home.path());
  int port = freePort();
  std::ofstream(cfg.configFile) << "proxy_http:\n  enabled: true\n  port: " << port << "\n";
  // The runtime outlives the modules and the daemon, which hold its executor.
  async::Runtime rt(2, 2);
  rt.start();
  // The proxy runs without certificates, inspector or stats, and without loops, so its connections
  // are served on the runtime's executor.
  auto proxy = std::make_shared<ProxyModule>(nullptr, nullptr, nullptr);
  auto witness = std::make_shared<Witness>(proxy);
  auto version = std::make_shared<config::VersionInfo>("1.0.0", "standalone");
  // In reverse order the witness would stop first; the proxy asks to stop early.
  auto d = std::make_shared<daemon::Daemon>(cfg, std::vector<std::shared_ptr<modules::Module>>{proxy, witness},
                                            std::vector<std::shared_ptr<modules::Module>>{}, version, nullptr,
                                            Logger(), rt.executor(), daemon::DaemonOptions{.handleSignals = false});
  auto [ctx, cancel] = Context::withCancel(Context());
  auto done = asio::co_spawn(rt.executor(), d->run(ctx), asio::use_future);
  // Cancelling before the proxy listens would prove nothing about the order of stopping.
  ASSERT_TRUE(wendrift::testing::eventually([&] { return listening(port); }));
  cancel();
  // Bounded, so a shutdown that hangs does not block this wait forever.
  done.wait_for(std::chrono::seconds(10));
  EXPECT_TRUE(witness->proxyDownAtStop);
  EXPECT_FALSE(listening(port));
  rt.stop();
}

}  // namespace
}  // namespace wendrift::modules::proxy
