/*
 * Builds a tunnel end to end inside one test process and gives tests the means to drive and
 * observe it. The constructor starts the runtime, edge, local targets and store in that order,
 * since each step uses what the earlier ones made. A test then calls connect() to create the
 * forwarder and connection, registers tunnels, and sends traffic through visit(). Connection
 * callbacks run on runtime threads and append to lists guarded by mu_, while the test thread reads
 * them through copying accessors. Coroutines are driven from the test thread by run(), which
 * blocks until they finish.
 */
#pragma once
// The whole data path on loopback: a fake edge (QUIC), an edge connection
// with the real forwarder, a store holding the endpoints, and local targets
// (an HTTP server and a TCP echo). Visitors come in at the edge's HTTP port
// or as data streams the edge opens.

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/async.hpp"
#include "bus/bus.hpp"
#include "config/config.hpp"
#include "configstore/store.hpp"
#include "fakes/edge/fake_edge.hpp"
#include "fakes/edge/test_ca.hpp"
#include "fakes/targets/local_targets.hpp"
#include "modules/inspector/inspector_module.hpp"
#include "modules/stats/stats.hpp"
#include "modules/tunnel/backend/errors.hpp"
#include "modules/tunnel/connection/edge_connection.hpp"
#include "modules/tunnel/forwarder/forwarder.hpp"
#include "modules/tunnel/quic/dial.hpp"
#include "modules/tunnel/ssh/dial.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::tunnel::connection::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using fakes::LocalHttpTarget;
using fakes::Seen;
using fakes::TcpEchoTarget;

// One onStateChange call, without its last two string arguments. The callback fills it by brace
// initialisation, so the field order must stay in step with the push_back in connect().
struct Report {
  EndpointRef ref;
  std::string url;
  bool connected = false;
  std::string message;
  std::string code;
  bool fatal = false;
};

class EdgeFixture : public ::testing::Test {
 protected:
  // Two threads run the callbacks and coroutines while the test thread blocks in run() or visit().
  // The CA variable is set first, before anything can dial.
  EdgeFixture() : rt_(2) {
    ::setenv(quic::kCaFileEnv, certs_.caFile().c_str(), 1);
    rt_.start();
    edge_ = std::make_shared<fakes::FakeEdge>(rt_.executor(),
                                              fakes::FakeEdge::Options{certs_.certFile(), certs_.keyFile(), {}});
    edge_->start();
    http_ = std::make_unique<LocalHttpTarget>(rt_.executor());
    // The certificate and key go into tls_ before https_ is built, because the target is handed a
    // pointer to this context and not a copy.
    tls_.use_certificate_chain_file(certs_.certFile());
    tls_.use_private_key_file(certs_.keyFile(), asio::ssl::context::pem);
    https_ = std::make_unique<LocalHttpTarget>(rt_.executor(), &tls_);
    echo_ = std::make_unique<TcpEchoTarget>(rt_.executor());
    sink_ = std::make_shared<MemorySink>();
    log_ = Logger(sink_, {LogLevel::Debug, false, false});
    // Comes after the targets and the logger: the service URLs written into the store contain the
    // targets' ports, and the store is constructed with log_.
    setUpStore();
    stats_ = std::make_shared<modules::stats::StatsModule>();
  }
  ~EdgeFixture() override {
    // conn_ is null when a test never called connect(). The connection stops before the edge, so
    // it is not left reacting to an edge that went away first.
    if (conn_) conn_->stop();
    edge_->stop();
    // Gives the runtime threads a moment to work off what the two stops set in motion. The runtime
    // must then stop here, in the destructor body, because the callbacks capture this and the
    // lists and mutex they use are destroyed before conn_.
    std::this_thread::sleep_for(50ms);
    rt_.stop();
  }

  // Leaves enabled unset, which buildDesired() treats as on. An empty protocol is likewise left
  // for the reader of the record to default.
  static configstore::Endpoint endpoint(std::string url, std::string protocol = "") {
    configstore::Endpoint e;
    e.provider = "wendrift";
    e.url = std::move(url);
    e.protocol = std::move(protocol);
    return e;
  }

  // Fills the store with one project, "demo", whose services each stand for one forwarding case.
  // Service ids and endpoint positions matter: registerAll() refers to them by id and index.
  void setUpStore() {
    auto dir = std::filesystem::path(home_.path());
    std::filesystem::create_directories(dir / "projects");
    bus_ = std::make_shared<bus::EventBus>();
    store_ = std::make_shared<configstore::Store>((dir / "config.yml").string(), (dir / "projects").string(), bus_,
                                                  log_);
    store_->load();
    std::string web = "http://127.0.0.1:" + std::to_string(http_->port());
    auto site = endpoint("site.edge.test");
    // Four header rules: a set with two placeholders, a remove, an append aimed at Host, and a
    // rule switched off by its last field. The nullopt in the others leaves that field unset.
    site.headers = {{"X-Rule", "{{target_host}}|{{original_host}}", "set", std::nullopt},
                    {"X-Drop", "", "remove", std::nullopt},
                    {"Host", "ignored.example", "append", std::nullopt},
                    {"X-Off", "no", "set", false}};
    auto locked = endpoint("locked.edge.test");
    // The password contains a colon, so a check that splits "admin:pa:ss" has to cut at the first
    // colon only. The second pair is switched off.
    locked.basicAuth = {{"admin", "pa:ss", std::nullopt}, {"old", "old", false}};
    std::map<std::string, configstore::Service> services;
    // Order gives the indexes: site is endpoint 0 and locked is endpoint 1 of "web".
    services["web"] = configstore::Service{"Web", web, {site, locked}};
    services["down"] = configstore::Service{"Down", "http://127.0.0.1:" + std::to_string(closedPort()),
                                            {endpoint("down.edge.test")}};
    services["raw"] = configstore::Service{"Raw", "tcp://127.0.0.1:" + std::to_string(echo_->port()),
                                           {endpoint("tcp.edge.test", "tcp")}};
    // Uses localhost and the TLS target, whereas "plain" below points an https URL at the plain
    // HTTP target, so a TLS handshake there cannot succeed.
    services["secure"] = configstore::Service{"Secure", "https://localhost:" + std::to_string(https_->port()),
                                              {endpoint("secure.edge.test")}};
    services["plain"] = configstore::Service{"Plain", "https://127.0.0.1:" + std::to_string(http_->port()),
                                             {endpoint("plain.edge.test")}};
    store_->addProject("demo", "Demo", "", services);
  }

  // Binds to port 0 so the system picks a free port, reads the number, and closes the acceptor on
  // return. Nothing of the fixture listens there afterwards, so a connection attempt should be
  // refused.
  static std::uint16_t closedPort() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
  }

  // Brings the inspector up through init, start and then the enable RPC, each finished before the
  // next begins. Pass the result to connect(), since the forwarder takes its inspector only at
  // construction.
  std::shared_ptr<inspector::InspectorModule> startInspector() {
    auto cfg = std::make_shared<config::Config>();
    cfg->dataDir = home_.path();
    modules::Deps deps;
    deps.store = store_;
    deps.bus = bus_;
    deps.config = cfg;
    // Notifications are dropped, but the callable is still set so that calling it is valid.
    deps.notify = [](const std::string&, std::optional<boost::json::value>) {};
    auto insp = std::make_shared<inspector::InspectorModule>();
    run(insp->init(Context(), deps));
    run(insp->start(Context()));
    run(insp->handleRPC(Context(), "request-inspector.enable", ""));
    return insp;
  }

  EdgeServer edgeServer() const {
    auto addr = edge_->address();
    auto colon = addr.rfind(':');
    EdgeServer e;
    e.host = addr.substr(0, colon);
    e.port = addr.substr(colon + 1);
    return e;
  }

  // Builds and starts the connection with the forwarder.
  void connect(std::shared_ptr<inspector::InspectorModule> insp = nullptr, EdgeConnectionOptions opts = {},
               std::shared_ptr<Transport> preDialled = nullptr, bool start = true) {
    // Made anew on each connect(), so it picks up the inspector given to this call; the store and
    // stats are shared with the fixture.
    forwarder_ = std::make_shared<forwarder::Forwarder>(store_, std::move(insp), stats_, log_);
    // quicDialer_ and overSsh_ are read here, so a test that changes them must do so before
    // connect(). The SSH dialer stays empty unless overSsh_ is set.
    EdgeConnection::Dialers dialers{quicDialer_, {}};
    if (overSsh_) {
      // UDP is blocked: QUIC never gets through and the SSH fallback carries
      // everything. The fake edge's TLS listener has a port of its own.
      edge_->dropPackets(true);
      // Replaces any value the caller put in opts, so that the wait for a QUIC dial that cannot
      // succeed stays short.
      opts.quicTimeout = std::chrono::milliseconds(200);
      // The SSH address is captured by value now, and the address the connection passes in is
      // ignored because it names the QUIC port.
      dialers.ssh = [ssh = edge_->sshAddress()](const Context& ctx, const std::string&, const std::string& key,
                                               bool dev) { return ssh::dialSsh(ctx, ssh, key, dev); };
    }
    conn_ = std::make_shared<EdgeConnection>(rt_.executor(), edgeServer(), "acct-key", "1.2.3", false, forwarder_,
                                             dialers, log_, preDialled, opts);
    // All callbacks are set before start(), so no early event is missed. With start false the
    // caller can change more and then call conn_->start() itself.
    conn_->onStateChange = [this](const EndpointRef& ref, const std::string& url, bool connected,
                                  const std::string& message, const std::string& code, bool fatal,
                                  const std::string&, const std::string&) {
      std::lock_guard lk(mu_);
      reports_.push_back({ref, url, connected, message, code, fatal});
    };
    conn_->onConnecting = [this](const EndpointRef&, const std::string& url) {
      std::lock_guard lk(mu_);
      connecting_.push_back(url);
    };
    // Counts every attempt, including those that then fail. A refresh fails for the one URL in
    // failRefreshFor_, or when refreshFailure_ throws; otherwise it yields "otp-fresh", which
    // tests can tell from the "otp-first" of entry().
    conn_->refreshOtp = [this](const Context&, const std::string& url, const std::string&) -> Task<std::string> {
      ++refreshes_;
      if (url == failRefreshFor_) throw Error(kErrTunnelLimitReached);
      if (refreshFailure_) refreshFailure_(url);
      co_return "otp-fresh";
    };
    conn_->onStatusUpdate = [this](const EndpointRef&, const std::string& url, const std::string& status,
                                   const std::map<std::string, std::string>& detail) {
      std::lock_guard lk(mu_);
      // Keeps only the value of the smallest key in detail: status "up" with {a: 1, b: 2} is
      // stored as "site.edge.test up 1". An empty detail leaves a trailing space.
      statuses_.push_back(url + " " + status + " " + (detail.empty() ? "" : detail.begin()->second));
    };
    if (start) conn_->start();
  }

  TunnelEntry entry(const std::string& url, const std::string& service, int index, std::uint16_t port,
                    const std::string& protocol = "http") {
    TunnelEntry e;
    e.ref = EndpointRef{"demo", service, index};
    e.tunnelUrl = url;
    e.otp = "otp-first";
    e.localTarget = "127.0.0.1:" + std::to_string(port);
    e.protocol = protocol;
    e.targetUrl = (protocol == "tcp" ? "tcp://" : "http://") + e.localTarget;
    return e;
  }

  void registerAll() {
    run(conn_->registerTunnel("site", entry("site.edge.test", "web", 0, http_->port())));
    run(conn_->registerTunnel("locked", entry("locked.edge.test", "web", 1, http_->port())));
    run(conn_->registerTunnel("down", entry("down.edge.test", "down", 0, 1)));
    run(conn_->registerTunnel("tcp", entry("tcp.edge.test", "raw", 0, echo_->port(), "tcp")));
    // Waits for exactly four URLs, so call this once and before registering others. ASSERT_TRUE
    // returns only from this method; the test itself goes on.
    ASSERT_TRUE(::wendrift::testing::eventually([&] { return edge_->registeredUrls().size() == 4; }));
  }

  // Runs a coroutine on the runtime and blocks the calling thread, so it belongs on the test
  // thread. An exception from the task is rethrown by get(). On the 60 second timeout the task is
  // not cancelled, only no longer waited for.
  template <class T>
  T run(Task<T> t) {
    auto f = asio::co_spawn(rt_.executor(), std::move(t), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("test task hung");
    return f.get();
  }

  // A visitor at the edge's HTTP port: sends raw bytes and ends its side,
  // so the edge ends the connection after the answer; reads to the end.
  std::string visit(const std::string& request) {
    // Only blocking calls are used, so this io_context never needs to be run.
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), edge_->httpPort()});
    asio::write(s, asio::buffer(request));
    s.shutdown(tcp::socket::shutdown_send);
    std::string answer;
    boost::system::error_code ec;
    // Reading to the end normally finishes with an end-of-file error, so ec is taken and ignored.
    // A connection cut early returns whatever had arrived.
    asio::read(s, asio::dynamic_buffer(answer), ec);
    return answer;
  }

  std::vector<Report> reports() const {
    std::lock_guard lk(mu_);
    return reports_;
  }
  std::vector<std::string> connecting() const {
    std::lock_guard lk(mu_);
    return connecting_;
  }
  std::vector<wire::Envelope> receivedOfType(const std::string& type) const {
    std::vector<wire::Envelope> out;
    for (auto& e : edge_->received())
      if (e.type == type) out.push_back(e);
    return out;
  }

  // Declaration order is lifetime order: members are destroyed from last to first, so the
  // certificate files, the temporary directory and the runtime outlive everything below that uses
  // them.
  fakes::TestCertificates certs_;
  ::wendrift::testing::TempDir home_;
  async::Runtime rt_;
  std::shared_ptr<fakes::FakeEdge> edge_;
  std::unique_ptr<LocalHttpTarget> http_;
  // Declared before https_, which holds a pointer to it.
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  std::unique_ptr<LocalHttpTarget> https_;
  std::unique_ptr<TcpEchoTarget> echo_;
  std::shared_ptr<MemorySink> sink_;
  Logger log_;
  std::shared_ptr<bus::EventBus> bus_;
  std::shared_ptr<configstore::Store> store_;
  std::shared_ptr<modules::stats::StatsModule> stats_;
  std::shared_ptr<forwarder::Forwarder> forwarder_;
  std::shared_ptr<EdgeConnection> conn_;
  // Guards reports_, connecting_ and statuses_. It is mutable so the const accessors can lock it.
  mutable std::mutex mu_;
  std::vector<Report> reports_;
  std::vector<std::string> connecting_;
  bool overSsh_ = false;
  // Atomic because it is raised on a runtime thread without mu_ and read by the test.
  std::atomic<int> refreshes_{0};
  std::string failRefreshFor_;
  // Called on every password refresh; throws to fail it.
  std::function<void(const std::string& url)> refreshFailure_;
  DialFunc quicDialer_ = quic::dialQuic;
  // Written under mu_ on a runtime thread, so a reader must hold mu_ too.
  std::vector<std::string> statuses_;
};

}  // namespace wendrift::tunnel::connection::testing
