// The tunnel module in process against the fake backend and the fake edge
// (QUIC), with a real store and a local HTTP target.

#include <atomic>
#include <filesystem>

#include <boost/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "bus/bus.hpp"
#include "config/config.hpp"
#include "configstore/store.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "fakes/edge/fake_edge.hpp"
#include "fakes/edge/test_ca.hpp"
#include "fakes/targets/local_targets.hpp"
#include "modules/tunnel/connection/faulty_transport_test.hpp"
#include "modules/tunnel/quic/dial.hpp"
#include "modules/tunnel/wire/envelope.hpp"
#include "support/process.hpp"
#include "support/file_tree.hpp"
#include "support/raw_client.hpp"
#include "modules/tunnel/engine/desired.hpp"
#include "modules/tunnel/engine/tunnel_module.hpp"

namespace wendrift::tunnel::engine {
namespace {

namespace bj = boost::json;
using fakes::LocalHttpTarget;
using ::wendrift::testing::eventually;
using namespace std::chrono_literals;

// An empty URL leaves the naming to the backend, which then works from the subdomain hint. enabled
// keeps its default, so a test that wants a switched-off endpoint sets it.
configstore::Endpoint wendriftEndpoint(std::string url, std::string protocol = "") {
  configstore::Endpoint e;
  e.provider = "wendrift";
  e.url = std::move(url);
  e.protocol = std::move(protocol);
  return e;
}

// Puts a real store in a temporary directory next to a fake backend, a fake edge and a local HTTP
// target. The module isn't started here: a test calls startModule itself, before or after adding
// projects, then polls with eventually, since states come in from other threads.
class TunnelModuleTest : public ::testing::Test {
 protected:
  // Set ahead of startModule, so the QUIC dialer finds the test CA by the time the module first
  // dials the edge.
  TunnelModuleTest() {
    ::setenv(quic::kCaFileEnv, certs_.caFile().c_str(), 1);
    // Comes first because the edge and the HTTP target run on this runtime's executor.
    rt_.start();
    edge_ = std::make_shared<fakes::FakeEdge>(rt_.executor(),
                                              fakes::FakeEdge::Options{certs_.certFile(), certs_.keyFile(), {}});
    edge_->start();
    http_ = std::make_unique<LocalHttpTarget>(rt_.executor());
    sink_ = std::make_shared<MemorySink>();
    log_ = Logger(sink_, {LogLevel::Debug, false, false});
    // The default answer for registrations. Tests steer it through the atomic flags and install
    // their own handlers for other routes.
    backend_.on("POST", "/api/v1/tunnel", [this](const fakes::RecordedRequest& r) { return registration(r); });

    auto dir = std::filesystem::path(home_.path());
    std::filesystem::create_directories(dir / "projects");
    bus_ = std::make_shared<bus::EventBus>();
    store_ = std::make_shared<configstore::Store>((dir / "config.yml").string(), (dir / "projects").string(), bus_,
                                                  log_);
    store_->load();
    store_->setAllStarted(true);
    // Without an account key the module runs no tunnels. The device id comes back in the
    // X-Device-Id header of registrations.
    store_->updateDaemonConfig([](configstore::DaemonConfig& c) {
      c.accountKey = "acct-1";
      c.deviceId = "device-1";
    });
  }

  // Prints the captured log only when the test failed.
  ~TunnelModuleTest() override {
    if (HasFailure())
      for (const auto& l : sink_->lines()) std::fprintf(stderr, "%s", l.c_str());
    // A test that stops the module itself sets started_ to false, so it isn't stopped twice. This
    // comes before the edge and the runtime go down, because run() needs the runtime's threads and
    // a clean close needs the edge.
    if (module_ && started_) run(module_->stop(Context()));
    edge_->stop();
    // Gives leftover work on the runtime 50 ms to finish before its threads end.
    std::this_thread::sleep_for(50ms);
    rt_.stop();
  }

  // Echoes the asked URL, or names one from the hint; the edge is the fake.
  fakes::Answer registration(const fakes::RecordedRequest& r) {
    // The module turns this refusal into a fatal state with the code tunnel_limit, and shows the
    // message as it stands.
    if (failRegistrations_) return fakes::Answer::json(403, R"({"code":100,"message":"You have 3 of 3 tunnels"})");
    auto body = bj::parse(r.body).as_object();
    std::string url = body.contains("tunnel_url") ? std::string(body.at("tunnel_url").as_string()) : "";
    // Holds only requests without a URL, so neighbours with a fixed one still register.
    // heldUnnamed_ tells the test that the request has arrived. The loop gives up after 6000 × 5
    // ms = 30 s, so a failed test can't block it for good.
    if (url.empty() && holdUnnamed_) {
      heldUnnamed_ = true;
      for (int i = 0; i < 6000 && holdUnnamed_; ++i) std::this_thread::sleep_for(5ms);
    }
    std::string hint = body.contains("subdomain_hint") ? std::string(body.at("subdomain_hint").as_string()) : "";
    // The hint "my-app-web" becomes "my-app-web.wendrift.test". The hint "refused-web", which
    // project "Refused" produces, gets a name without a dot, which the store won't save.
    if (url.empty()) url = hint == "refused-web" ? "no-dots" : hint + ".wendrift.test";
    bj::object answer{{"tunnel_url", url},
                      {"otp", "otp-" + std::to_string(++registrations_)},
                      {"edge_server", bj::object{{"id", "edge-1"}, {"hostname", "127.0.0.1"}, {"region", "eu"}}}};
    // The answer names only a host for the edge; the port comes from edgePort in startModule.
    // Passwords count up as otp-1, otp-2 and so on, so a test can tell a fresh one from a reused
    // one.
    return fakes::Answer::json(201, bj::serialize(answer));
  }

  std::string web() const { return "http://127.0.0.1:" + std::to_string(http_->port()); }

  // Each project gets a single service with the id "web", which state() and urlOf() take for
  // granted. Once the module runs, the new project also triggers a pass through config.changed.
  void addProject(const std::string& id, const std::string& name, std::vector<configstore::Endpoint> endpoints) {
    std::map<std::string, configstore::Service> services;
    services["web"] = configstore::Service{"Web", web(), std::move(endpoints)};
    store_->addProject(id, name, "", services);
  }

  // Returns after the first pass, so registrations for projects added earlier have been answered
  // by then. Connected states can still come later, as they need the edge's reply.
  void startModule() {
    TunnelModuleOptions o;
    o.executor = rt_.executor();
    BackendClientOptions b;
    b.baseURL = backend_.baseURL();
    b.edgePort = edge_->address().substr(edge_->address().rfind(':') + 1);
    b.version = version_;
    b.transport.caFile = backend_.caFile();
    b.transport.proxies = ProxySettings{};
    o.backend = b;
    // QUIC dials go through faults_, which lets a test hold back control messages. The SSH dialer
    // stays empty, so QUIC is the only way to the edge.
    o.dialers = EdgeConnection::Dialers{
        [f = faults_](const Context& ctx, const std::string& address, const std::string& key, bool dev) {
          return testing::dialFaulty(ctx, address, key, dev, f);
        },
        {}};
    o.connection.backoff = Backoff(20ms, 100ms, 0);
    o.connection.quicTimeout = 2s;
    // Retries wait 50 to 200 ms instead of the default 1 to 60 s. Tests that sleep to prove no
    // retry happens depend on the upper bound.
    o.retryBackoff = Backoff(50ms, 200ms, 0);
    o.backendDeleteTimeout = 2s;
    // Copied at this point, so a test has to change snapshots_ before it calls startModule.
    o.snapshots = snapshots_;
    module_ = std::make_shared<TunnelModule>(o);
    modules::Deps deps;
    deps.store = store_;
    deps.bus = bus_;
    deps.config = std::make_shared<config::Config>();
    deps.version = version_;
    deps.log = log_;
    // May be called on a runtime thread while the test reads, hence the lock. A note is the
    // method, a space and the serialized params, and tests search it as text.
    deps.notify = [this](const std::string& method, std::optional<bj::value> params) {
      std::lock_guard lk(mu_);
      notes_.push_back(method + " " + (params ? bj::serialize(*params) : ""));
    };
    run(module_->init(Context(), deps));
    run(module_->start(Context()));
    // Set only after init and start have both succeeded, so the destructor doesn't stop a module
    // that never came up.
    started_ = true;
  }

  // Runs a coroutine on the runtime and blocks the calling thread until it ends. Call it from the
  // test thread only: on a runtime thread it would occupy a worker the task may need. An exception
  // in the task is rethrown by get(), which failureOf relies on.
  template <class T>
  T run(Task<T> t) {
    auto f = boost::asio::co_spawn(rt_.executor(), std::move(t), boost::asio::use_future);
    // Turns a hang into a failed test after 60 seconds.
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("test task hung");
    return f.get();
  }

  bj::value call(const std::string& method, const std::string& params = "") {
    auto r = run(module_->handleRPC(Context(), method, params));
    // A method without a result reads as a JSON null.
    return r ? *r : bj::value();
  }

  // Gives the text of the error a method throws, or an empty string when it succeeds.
  std::string failureOf(const std::string& method, const std::string& params = "") {
    try {
      call(method, params);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  models::EndpointState state(const std::string& project, int idx = 0) {
    return store_->getEndpointState(project, "web", idx);
  }
  bool stateIs(const std::string& project, std::string_view status, int idx = 0) {
    return state(project, idx).status == status;
  }
  std::string urlOf(const std::string& project, int idx = 0) {
    return store_->getService(project, "web")->endpoints.at(idx).url;
  }
  // Counts refused registrations too. Tests compare the number before and after a pass to see
  // whether it registered anything again.
  std::size_t posts() const { return backend_.requests("POST", "/api/v1/tunnel").size(); }
  // Returns the raw request bodies, not bare URLs, so tests look for a URL inside them.
  std::vector<std::string> deletedURLs() const {
    std::vector<std::string> out;
    for (const auto& r : backend_.requests("DELETE", "/api/v1/tunnel")) out.push_back(r.body);
    return out;
  }
  // Counts what reached the edge. This is separate from deletedURLs(), which shows what the
  // backend was told: switching a tunnel off does the first without the second.
  std::size_t deregistrations() const {
    std::size_t n = 0;
    for (const auto& e : edge_->received())
      if (e.type == tunnel::wire::msg::kTunnelDeregister) ++n;
    return n;
  }
  // Returns a copy, so notified() can search it without holding the lock against new notes.
  std::vector<std::string> notes() const {
    std::lock_guard lk(mu_);
    return notes_;
  }
  bool notified(const std::string& needle) const {
    for (const auto& n : notes())
      if (n.find(needle) != std::string::npos) return true;
    return false;
  }

  // A visitor at the edge's public HTTP port.
  std::string visit(const std::string& host) {
    // Uses its own io_context with blocking calls, so the visitor takes no thread from the runtime
    // that has to serve it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::address_v4::loopback(), edge_->httpPort()});
    // Connection: close asks for the connection to end after the answer, which is what ends the
    // read below.
    std::string req = "GET /hello HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(req));
    std::string answer;
    boost::system::error_code ec;
    // Reads until the other side closes. End of stream is reported in ec instead of being thrown,
    // and the text received up to then is kept.
    boost::asio::read(s, boost::asio::dynamic_buffer(answer), ec);
    return answer;
  }

  fakes::TestCertificates certs_;
  ::wendrift::testing::TempDir home_;
  // Declared before the edge, the HTTP target and the module, which use its executor, so it is
  // destroyed after them.
  async::Runtime rt_{2};
  fakes::FakeBackend backend_;
  std::shared_ptr<fakes::FakeEdge> edge_;
  std::unique_ptr<LocalHttpTarget> http_;
  std::shared_ptr<MemorySink> sink_;
  Logger log_;
  std::shared_ptr<bus::EventBus> bus_;
  std::shared_ptr<configstore::Store> store_;
  std::shared_ptr<config::VersionInfo> version_ = std::make_shared<config::VersionInfo>("1.2.3", "standalone");
  std::shared_ptr<TunnelModule> module_;
  features::SnapshotOptions snapshots_;
  bool started_ = false;
  // This and the flags below are atomic because the backend's handler reads them off the test
  // thread, in places while the test changes them.
  std::atomic<int> registrations_{0};
  std::atomic<bool> failRegistrations_{false};
  // Control-stream faults of every edge connection the module dials.
  std::shared_ptr<testing::Faults> faults_ = std::make_shared<testing::Faults>();
  // Registrations without a URL wait while set.
  std::atomic<bool> holdUnnamed_{false};
  std::atomic<bool> heldUnnamed_{false};
  // Guards notes_ here and results_ in the derived fixture.
  mutable std::mutex mu_;
  std::vector<std::string> notes_;
};

// The project part is left out when the service id already begins with it, and "tunnel" stands in
// when nothing usable remains. Both long cases end at 62 characters, within the 63 a DNS label
// allows; a cut at exactly 63 would leave a hyphen at the end of each.
TEST(SubdomainHint, IsBuiltFromProjectNameAndServiceId) {
  struct Case {
    std::string project, service, want;
  } cases[] = {
      {"My App!!", "web", "my-app-web"},
      {"my app", "my-app-api", "my-app-api"},
      {"Shop", "shop", "shop"},
      {"", "API", "api"},
      {"Shop", "", "shop"},
      {"!!", "--", "tunnel"},
      {std::string(60, 'a'), "x-yz", std::string(60, 'a') + "-x"},
      {std::string(62, 'a'), "bcdefgh", std::string(62, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeSubdomainHint(c.project, c.service), c.want) << c.project;
  // Letters outside ASCII count as separators, a run of separators becomes one hyphen, and hyphens
  // at either end go. Only n, C and d survive here.
  EXPECT_EQ(sanitizeSubdomainPart("--Ünï  Cödé--"), "n-c-d");
}

// Of the four endpoints one is switched off and one has no wendrift provider, which leaves two to
// register.
TEST_F(TunnelModuleTest, RegistersEnabledEndpointsSavesTheirURLsAndServesThem) {
  auto off = wendriftEndpoint("off.wendrift.test");
  off.enabled = false;
  configstore::Endpoint local;
  local.url = "shop.local";
  addProject("shop", "My App!!", {wendriftEndpoint(""), wendriftEndpoint("fixed.wendrift.test"), off, local});
  startModule();

  // The first pass ran inside start.
  ASSERT_EQ(posts(), 2u);
  // Request 0 belongs to the endpoint without a URL, which comes first in the project and so sends
  // a hint.
  auto hinted = bj::parse(backend_.requests("POST", "/api/v1/tunnel")[0].body).as_object();
  EXPECT_EQ(hinted.at("subdomain_hint"), "my-app-web");
  EXPECT_EQ(backend_.requests("POST", "/api/v1/tunnel")[0].header("X-Device-Id"), "device-1");
  EXPECT_EQ(urlOf("shop", 0), "my-app-web.wendrift.test");
  // Polled, unlike the URL above: the pass saves the URL itself, while the connected state waits
  // for the edge.
  ASSERT_TRUE(eventually([&] { return stateIs("shop", "connected", 0) && stateIs("shop", "connected", 1); }));
  EXPECT_EQ(state("shop", 0).tunnelURL, "my-app-web.wendrift.test");
  EXPECT_EQ(state("shop", 0).edgeID, "edge-1");
  EXPECT_TRUE(notified(R"(tunnel.state-changed {"project_id":"shop","service_id":"web","endpoint_idx":0)"));
  EXPECT_EQ(edge_->liveConnections(), 1u) << "both tunnels share one edge connection";

  // Goes the whole way: visitor, edge, the module's edge connection, local target and back.
  auto answer = visit("my-app-web.wendrift.test");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("X-Path: /hello"), std::string::npos) << answer;

  auto list = call("tunnel.list").as_array();
  ASSERT_EQ(list.size(), 2u);
  // Rows come in key order, so "fixed" precedes "my-app-web" although it is the project's second
  // endpoint.
  EXPECT_EQ(list[0].at("key"), "fixed.wendrift.test");
  EXPECT_EQ(list[1].at("key"), "my-app-web.wendrift.test");
  EXPECT_EQ(list[1].at("local_target"), bj::value("127.0.0.1:" + std::to_string(http_->port())));
  EXPECT_EQ(list[1].at("edge_host"), "127.0.0.1");

  // Nothing changed: a pass registers nothing.
  run(module_->reconcile(Context()));
  EXPECT_EQ(posts(), 2u);
}

TEST_F(TunnelModuleTest, SwitchingOffKeepsTheRegistrationAndRemovingDeletesIt) {
  addProject("p", "P", {wendriftEndpoint("a.wendrift.test"), wendriftEndpoint("b.wendrift.test")});
  startModule();
  ASSERT_TRUE(eventually([&] { return stateIs("p", "connected", 0) && stateIs("p", "connected", 1); }));

  // Switching off takes the tunnel away from the edge but leaves the backend's registration, so
  // the URL stays reserved in the configuration and no delete is sent.
  store_->setEndpointEnabled("p", "web", 0, false);
  run(module_->reconcile(Context()));
  ASSERT_TRUE(eventually([&] { return deregistrations() == 1 && stateIs("p", "idle", 0); }));
  EXPECT_EQ(urlOf("p", 0), "a.wendrift.test");
  EXPECT_TRUE(deletedURLs().empty());
  EXPECT_EQ(call("tunnel.list").as_array().size(), 2u) << "a switched-off tunnel is still listed";

  store_->setEndpointEnabled("p", "web", 0, true);
  run(module_->reconcile(Context()));
  ASSERT_TRUE(eventually([&] { return stateIs("p", "connected", 0); }));
  // Two registrations at the start and one for switching back on make three.
  EXPECT_EQ(posts(), 3u);

  store_->removeEndpoint("p", "web", 0, "a.wendrift.test");
  run(module_->reconcile(Context()));
  ASSERT_TRUE(eventually([&] { return deletedURLs().size() == 1; }));
  EXPECT_NE(deletedURLs()[0].find("a.wendrift.test"), std::string::npos);
  // The other tunnel still uses the shared connection, so it stays open. It has also moved from
  // index 1 to 0, which is why the next removal names index 0 again.
  EXPECT_EQ(edge_->liveConnections(), 1u);

  // The last tunnel gone, its connection goes too.
  store_->removeEndpoint("p", "web", 0, "b.wendrift.test");
  run(module_->reconcile(Context()));
  EXPECT_TRUE(eventually([&] { return edge_->liveConnections() == 0; }));
  EXPECT_EQ(call("tunnel.list").as_array().size(), 0u);
}

// The endpoint a registration was for is removed while the backend names
// its URL: the URL lands on no other endpoint, and its registration goes.
TEST_F(TunnelModuleTest, AnEndpointRemovedWhileItRegistersLeavesItsNeighbourAlone) {
  // Set before the project exists. The project is added after the start so that the pass runs in
  // the background; a held request inside startModule would block the test itself.
  holdUnnamed_ = true;
  startModule();
  addProject("p", "P", {wendriftEndpoint(""), wendriftEndpoint("b.wendrift.test")});  // publishes config.changed
  ASSERT_TRUE(eventually([&] { return heldUnnamed_.load(); }));
  // The registration in flight was for index 0, and after this call that index belongs to
  // b.wendrift.test. Saving the answer by index alone would overwrite the neighbour's URL.
  store_->removeEndpoint("p", "web", 0, "");
  holdUnnamed_ = false;

  // The backend named the URL from project "P" and service "web", giving p-web.wendrift.test. No
  // endpoint wants it any more, so the module deletes it.
  ASSERT_TRUE(eventually([&] { return deletedURLs().size() == 1; }));
  EXPECT_NE(deletedURLs()[0].find("p-web.wendrift.test"), std::string::npos) << deletedURLs()[0];
  EXPECT_TRUE(eventually([&] { return stateIs("p", "connected", 0); }));
  EXPECT_EQ(urlOf("p", 0), "b.wendrift.test");
  // Compares the whole set, so a leftover registration of the removed endpoint would fail here as
  // well.
  EXPECT_EQ(edge_->registeredUrls(), std::set<std::string>{"b.wendrift.test"});
  auto list = call("tunnel.list").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("endpoint_idx"), 0) << "the ref followed the shift";
}

// One pass stops the edge connection, as its last enabled tunnel is gone,
// while another pass's deregister is still on its way there: the edge must
// still hear of it, and of nothing else, before the connection closes.
TEST_F(TunnelModuleTest, AConnectionStoppedWhileADeregisterIsUnderWayLeavesNothingOnTheEdge) {
  // Never registered in this run, yet removing it sends a delete to the backend. That gives the
  // test a pass it can hold without touching the edge.
  auto parked = wendriftEndpoint("parked.wendrift.test");
  parked.enabled = false;
  addProject("p", "P", {wendriftEndpoint("a.wendrift.test"), parked});
  std::atomic<bool> holdDeletes{true}, heldDelete{false};
  // Signals that the delete has arrived, then keeps it waiting for at most 30 s.
  backend_.on("DELETE", "/api/v1/tunnel", [&](const fakes::RecordedRequest&) {
    heldDelete = true;
    for (int i = 0; i < 6000 && holdDeletes; ++i) std::this_thread::sleep_for(5ms);
    return fakes::Answer(204);
  });
  startModule();
  ASSERT_TRUE(eventually([&] { return edge_->registeredUrls() == std::set<std::string>{"a.wendrift.test"}; }));

  // The first pass waits on the backend to delete the switched-off URL...
  store_->removeEndpoint("p", "web", 1, "parked.wendrift.test");  // publishes config.changed
  // Only go on once the first pass is really waiting; otherwise the second removal could fall into
  // the same pass.
  ASSERT_TRUE(eventually([&] { return heldDelete.load(); }));
  // ...while the second one's deregister of the last tunnel is held up.
  faults_->hold();
  store_->removeEndpoint("p", "web", 0, "a.wendrift.test");
  // From here the deregister of a.wendrift.test has been sent by the module but is held on its way
  // to the edge.
  ASSERT_TRUE(eventually([&] { return faults_->held() > 0; }));
  // Lets the first pass finish. It now finds no enabled tunnel left and stops the connection while
  // the deregister is still held.
  holdDeletes = false;
  ASSERT_TRUE(eventually([&] { return sink_->contains("backend tunnel deleted (removed from config)"); }));
  ASSERT_TRUE(eventually([&] { return call("tunnel.list").as_array().empty(); }));
  faults_->release();

  EXPECT_TRUE(eventually([&] { return edge_->registeredUrls().empty(); })) << "the edge keeps a URL";
  EXPECT_TRUE(eventually([&] { return edge_->liveConnections() == 0; }));
  // Just the one for a.wendrift.test: the parked tunnel was never on the edge, and the stop must
  // not send a second one.
  EXPECT_EQ(deregistrations(), 1u);
}

// A change in how the tunnel is served needs a new registration, while spelling the same host in
// other letter case doesn't.
TEST_F(TunnelModuleTest, StampChangesReregisterButCaseChangesDoNot) {
  addProject("p", "P", {wendriftEndpoint("a.wendrift.test")});
  startModule();
  ASSERT_TRUE(eventually([&] { return stateIs("p", "connected"); }));

  store_->setEndpointURL("p", "web", 0, "A.Wendrift.Test");
  run(module_->reconcile(Context()));
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(deregistrations(), 0u);

  store_->setEndpointScheme("p", "web", 0, "https");  // publishes config.changed
  // The scheme change replaces the registration: one delete at the backend, one deregister at the
  // edge and a second registration.
  EXPECT_TRUE(eventually([&] { return posts() == 2 && stateIs("p", "connected"); }));
  EXPECT_EQ(deletedURLs().size(), 1u) << "the old registration is deleted first";
  EXPECT_EQ(deregistrations(), 1u);
}

// No test step asks for the second attempt, so its success shows that the module keeps the pending
// delete and schedules its own retry.
TEST_F(TunnelModuleTest, FailedDeletionsAreRetriedUntilTheyGoThrough) {
  addProject("p", "P", {wendriftEndpoint("a.wendrift.test"), wendriftEndpoint("b.wendrift.test")});
  startModule();
  // The connection is dropped without an answer, so this counts as a network failure and not as a
  // refusal. It is installed before the removal, as that starts a pass at once.
  backend_.on("DELETE", "/api/v1/tunnel", fakes::Answer::dropped());
  store_->removeEndpoint("p", "web", 0, "a.wendrift.test");  // publishes config.changed
  EXPECT_TRUE(eventually([&] { return sink_->contains("backend tunnel delete failed; will retry"); }));

  backend_.on("DELETE", "/api/v1/tunnel", fakes::Answer(204));
  // The network retry timer runs the next pass by itself.
  EXPECT_TRUE(eventually([&] { return sink_->contains("backend tunnel deleted (removed from config)"); }));
}

TEST_F(TunnelModuleTest, AFatalRefusalStandsUntilTheConfigurationChanges) {
  failRegistrations_ = true;
  addProject("p", "P", {wendriftEndpoint("a.wendrift.test")});
  startModule();
  // Read without polling, because the refusal came during the first pass, which startModule waits
  // for.
  auto st = state("p");
  EXPECT_EQ(st.status, "error");
  EXPECT_TRUE(st.fatal);
  EXPECT_EQ(st.errorCode, "tunnel_limit");
  EXPECT_EQ(st.error, "You have 3 of 3 tunnels");

  run(module_->reconcile(Context()));
  // Longer than the 200 ms upper bound of the retry delay set in startModule, so a scheduled retry
  // would have sent its request by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(posts(), 1u) << "no pass restarts a fatal error";

  failRegistrations_ = false;
  // The new name has nothing to do with the refusal. Any config change clears fatal errors, so
  // this is enough for another try.
  store_->setProjectName("p", "Renamed");  // publishes config.changed
  EXPECT_TRUE(eventually([&] { return stateIs("p", "connected"); }));
  EXPECT_EQ(posts(), 2u);
}

TEST_F(TunnelModuleTest, AnEdgeRejectionIsShownAndRetried) {
  // The message, whether it is fatal, and the error code. Being non-fatal is what allows the
  // retries below.
  edge_->rejectTunnel("a.wendrift.test", {"try later", false, "busy"});
  addProject("p", "P", {wendriftEndpoint("a.wendrift.test")});
  startModule();
  ASSERT_TRUE(eventually([&] { return state("p").errorCode == "busy"; }));
  EXPECT_EQ(state("p").error, "try later");
  EXPECT_FALSE(state("p").fatal);
  // Each rejection drops the tunnel; the retry pass registers it again.
  EXPECT_TRUE(eventually([&] { return posts() >= 3; }));
  // The first registration and two retries make the three requests above; the log line shows that
  // they came from the rejection and not from a config change.
  EXPECT_TRUE(sink_->contains("scheduling retry after rejection"));
}

TEST_F(TunnelModuleTest, ARefusedAccountKeyEndsTheConnectionAndTheRetryDialsANewOne) {
  // The edge refuses the connection as a whole, so both tunnels on it get the same error although
  // neither was rejected by itself.
  edge_->answerConnect("error", "account key revoked");
  addProject("p", "P", {wendriftEndpoint("a.wendrift.test"), wendriftEndpoint("b.wendrift.test")});
  startModule();
  ASSERT_TRUE(eventually([&] { return state("p", 0).errorCode == "auth_failed" && state("p", 1).errorCode == "auth_failed"; }));
  EXPECT_EQ(state("p", 0).error, "account key revoked");

  edge_->answerConnect("ok");
  EXPECT_TRUE(eventually([&] { return stateIs("p", "connected", 0) && stateIs("p", "connected", 1); }));
  // Both tunnels come back over one new connection, and the refused one doesn't linger beside it.
  EXPECT_TRUE(eventually([&] { return edge_->liveConnections() == 1; }));
}

// The edge confirms the tunnel under another URL than the one asked for. The module saves it and
// files the running entry under the new key; without that, the next pass would see an unknown URL
// and register it again.
TEST_F(TunnelModuleTest, ARenamedURLIsSavedAndConnectedWithoutReregistering) {
  edge_->renameUrl("a.wendrift.test", "a-2.wendrift.test");
  addProject("p", "P", {wendriftEndpoint("a.wendrift.test")});
  startModule();
  ASSERT_TRUE(eventually([&] { return stateIs("p", "connected"); }));
  EXPECT_EQ(urlOf("p"), "a-2.wendrift.test");
  EXPECT_EQ(state("p").tunnelURL, "a-2.wendrift.test");
  run(module_->reconcile(Context()));
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(deregistrations(), 0u);
}

TEST_F(TunnelModuleTest, AnAssignedURLTheStoreRefusesKeepsTheTunnelAsItIs) {
  // "Refused" with service "web" yields the hint "refused-web", which the fake backend answers
  // with "no-dots".
  addProject("p", "Refused", {wendriftEndpoint("")});
  startModule();
  ASSERT_TRUE(eventually([&] { return stateIs("p", "connected"); }));
  EXPECT_EQ(urlOf("p"), "");
  // The state carries the assigned URL although the configuration still has none, so the tunnel
  // works and can be shown.
  EXPECT_EQ(state("p").tunnelURL, "no-dots");
  EXPECT_TRUE(sink_->contains("failed to persist tunnel URL"));
  run(module_->reconcile(Context()));
  EXPECT_EQ(posts(), 1u) << "the next pass must not register it again";
  EXPECT_EQ(deregistrations(), 0u);
}

TEST_F(TunnelModuleTest, AReconnectFetchesAFreshPasswordAndTheEdgeStatusIsShown) {
  addProject("p", "P", {wendriftEndpoint("a.wendrift.test")});
  startModule();
  ASSERT_TRUE(eventually([&] { return stateIs("p", "connected"); }));

  run(edge_->sendStatus("a.wendrift.test", "issuing_cert"));
  EXPECT_TRUE(eventually([&] { return stateIs("p", "issuing_cert"); }));
  // A status the module doesn't know is logged and dropped, so a newer edge can send one without
  // disturbing the endpoint.
  run(edge_->sendStatus("a.wendrift.test", "warming_up"));
  EXPECT_TRUE(eventually([&] { return sink_->contains("ignoring unknown tunnel status"); }));

  // The edge closes the connection and no configuration changes, so the second registration comes
  // from the reconnect alone.
  edge_->closeConnections();
  ASSERT_TRUE(eventually([&] { return posts() == 2 && stateIs("p", "connected"); }));
  auto refreshed = bj::parse(backend_.requests("POST", "/api/v1/tunnel")[1].body).as_object();
  EXPECT_EQ(refreshed.at("tunnel_url"), "a.wendrift.test");
  // The refresh asks for the URL the tunnel already has, so there is nothing left to hint at.
  EXPECT_FALSE(refreshed.contains("subdomain_hint"));
  std::vector<std::string> otps;
  for (const auto& e : edge_->received())
    if (e.type == tunnel::wire::msg::kTunnelRegister)
      otps.push_back(tunnel::wire::decodePayload<tunnel::wire::TunnelRegisterRequest>(e).otp);
  // The second register message carries the new password; sending otp-1 again would fail here.
  EXPECT_EQ(otps, (std::vector<std::string>{"otp-1", "otp-2"}));
}

TEST_F(TunnelModuleTest, RemovingTheAccountKeyStopsEverything) {
  addProject("p", "P", {wendriftEndpoint("a.wendrift.test")});
  startModule();
  ASSERT_TRUE(eventually([&] { return stateIs("p", "connected"); }));
  // Removing the key stops the tunnels but doesn't touch the endpoints in the configuration.
  store_->updateDaemonConfig([](configstore::DaemonConfig& c) { c.accountKey.clear(); });
  run(module_->reconcile(Context()));
  EXPECT_TRUE(eventually([&] { return stateIs("p", "idle"); })) << state("p", 0).status;
  EXPECT_TRUE(eventually([&] { return edge_->liveConnections() == 0; }));
  EXPECT_EQ(call("tunnel.list").as_array().size(), 0u);
}

TEST_F(TunnelModuleTest, Methods) {
  addProject("p", "P", {wendriftEndpoint("a.wendrift.test")});
  startModule();
  ASSERT_TRUE(eventually([&] { return stateIs("p", "connected"); }));

  // An endpoint that doesn't exist is answered as idle with a zero time, not with an error.
  EXPECT_EQ(bj::serialize(call("tunnel.status", R"({"project_id":"nope","service_id":"web","endpoint_idx":0})")),
            R"({"status":"idle","updated_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(call("tunnel.status", R"({"project_id":"p","service_id":"web","endpoint_idx":0})").at("status"),
            "connected");
  EXPECT_EQ(failureOf("tunnel.status"), "Invalid params: unexpected end of JSON input");
  EXPECT_NE(failureOf("tunnel.status", R"({"endpoint_idx":"x"})").find("Invalid params: "), std::string::npos);
  EXPECT_EQ(failureOf("tunnel.foo"), "Unknown method: tunnel.foo");
  // This method is handled by the public URL features, so their error text shows that the call was
  // passed on to them.
  EXPECT_EQ(failureOf("tunnel.comments.resolve", "{}"), "url and comment_id are required");
  EXPECT_EQ(bj::serialize(call("tunnel.tcp-stats")), "[]");

  EXPECT_EQ(call("tunnel.pause").at("status"), "paused");
  // Pausing twice is harmless, as the second call finds no connections to stop.
  EXPECT_EQ(call("tunnel.pause").at("status"), "paused");
  EXPECT_TRUE(eventually([&] { return edge_->liveConnections() == 0; }));
  run(module_->reconcile(Context()));
  EXPECT_EQ(posts(), 1u) << "a paused module does nothing";

  EXPECT_EQ(call("tunnel.resume").at("status"), "resumed");
  // Resuming forgets what was running, so the tunnel is registered a second time even though
  // nothing in the configuration changed.
  EXPECT_TRUE(eventually([&] { return posts() == 2 && stateIs("p", "connected"); }));
  EXPECT_EQ(call("tunnel.create").at("status"), "ok");
  EXPECT_EQ(call("tunnel.destroy").at("status"), "ok");
}

TEST_F(TunnelModuleTest, StopDeletesQuickTunnelsOnly) {
  // The project id marks this as a quick tunnel. The ordinary project beside it must keep its
  // registration over a restart.
  addProject("_quick_abc", "Quick", {wendriftEndpoint("quick.wendrift.test")});
  addProject("p", "P", {wendriftEndpoint("kept.wendrift.test")});
  startModule();
  ASSERT_TRUE(eventually([&] { return stateIs("_quick_abc", "connected") && stateIs("p", "connected"); }));
  run(module_->stop(Context()));
  started_ = false;
  // No polling needed: stop waits for the deletes to finish or time out before it returns.
  auto deleted = deletedURLs();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_NE(deleted[0].find("quick.wendrift.test"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return edge_->liveConnections() == 0; }));
}

}  // namespace
}  // namespace wendrift::tunnel::engine

namespace wendrift::tunnel::engine {
namespace {

// Adds a folder with one HTML file and collects the results that publishing reports on the bus, so
// the tests cover the whole way from the RPC call to the upload.
class FolderPublishThroughTheEngine : public TunnelModuleTest {
 protected:
  FolderPublishThroughTheEngine() {
    ::wendrift::testing::writeFile(site_.file("index.html"), "<h1>docs</h1>");
    unsubscribe_ = bus_->subscribe(bus::topics::kSnapshotFolderResult, [this](const bus::Event& e) {
      std::lock_guard lk(mu_);
      results_.push_back(bj::serialize(*e.data));
    });
  }
  // Runs before the base fixture stops the module. The handler writes to results_, which is gone
  // by then, so the subscription has to end here.
  ~FolderPublishThroughTheEngine() override { unsubscribe_(); }

  void publishDocs() {
    auto answer = call("tunnel.snapshot.publish-folder",
                       R"({"folder":")" + site_.path() + R"(","name":"docs","setup_id":"e1"})");
    // The answer only says that publishing has begun. The outcome arrives later as a bus event
    // carrying the same setup_id.
    ASSERT_EQ(bj::serialize(answer), R"({"building":false,"project_id":"docs","status":"started"})");
  }
  std::vector<std::string> results() {
    // Shares the base fixture's mutex with the bus handler and returns a copy.
    std::lock_guard lk(mu_);
    return results_;
  }

  ::wendrift::testing::TempDir site_;
  bus::Unsubscribe unsubscribe_;
  std::vector<std::string> results_;
};

// Between registering the URL and uploading the files, the tunnel is already reachable. Visitors
// must get a refusal in that window, not some local service.
TEST_F(FolderPublishThroughTheEngine, TheNewURLRefusesVisitorsUntilTheSnapshotServesIt) {
  snapshots_.connectPoll = 2s;  // room for a visit between the connection and the parking
  startModule();
  publishDocs();
  ASSERT_TRUE(eventually([&] { return store_->getEndpointState("docs", "docs", 0).status == "connected"; }));
  std::string answer = visit("docs.wendrift.test");
  // Refused by the placeholder target (or, on a slow machine, already parked).
  EXPECT_EQ(answer.find(" 200 "), std::string::npos) << answer;
  if (answer.find("X-Wendrift-Error-Target") != std::string::npos) {
    // Port 0 can't be connected to, so a request that reaches the placeholder has nowhere to go.
    EXPECT_NE(answer.find("X-Wendrift-Error-Target: 127.0.0.1:0"), std::string::npos) << answer;
  }

  ASSERT_TRUE(eventually([&] { return !results().empty(); }, 30s));
  // The size is that of the one file: 4 characters for the opening tag, 4 for the text and 5 for
  // the closing tag make 13.
  EXPECT_EQ(results().at(0), R"({"setup_id":"e1","ok":true,"project_id":"docs","service_id":"docs","idx":0,)"
                             R"("url":"docs.wendrift.test","file_count":1,"size_bytes":13})");
  ASSERT_EQ(backend_.uploadedSites().size(), 1u);
  EXPECT_EQ(backend_.uploadedSites()[0], (std::map<std::string, std::string>{{"index.html", "<h1>docs</h1>"}}));
  EXPECT_EQ(backend_.requests("POST", "/api/v1/snapshot/commit").size(), 1u);
  auto endpoint = store_->getService("docs", "docs")->endpoints.at(0);
  // Once the snapshot serves the URL the live tunnel is switched off, but the endpoint stays in
  // the configuration with its snapshot.
  EXPECT_EQ(endpoint.enabled, false);
  ASSERT_TRUE(endpoint.snapshot);
  EXPECT_EQ(endpoint.snapshot->publishedAt, "2026-01-02T03:04:05Z");
}

TEST_F(FolderPublishThroughTheEngine, AStopDuringTheUploadIsShownAsInterruptedAfterTheRestart) {
  // The upload never gets an answer, so publishing is certain to be unfinished when the module
  // stops.
  backend_.on("POST", "/api/v1/snapshot", fakes::Answer::hanging());
  startModule();
  publishDocs();
  // Waits until the upload has been requested, so the stop falls in the middle of publishing and
  // not before it.
  ASSERT_TRUE(eventually([&] { return backend_.requests("POST", "/api/v1/snapshot").size() == 1; }, 30s));
  run(module_->stop(Context()));
  started_ = false;

  auto dir = std::filesystem::path(home_.path());
  // A new store on the same files stands for a restarted daemon: what it knows about the publish
  // has to come from disk.
  store_ = std::make_shared<configstore::Store>((dir / "config.yml").string(), (dir / "projects").string(), bus_,
                                                log_);
  store_->load();
  store_->setAllStarted(true);
  startModule();
  // No polling: start marks interrupted publishes before it returns, so the error is there at
  // once.
  auto snapshot = store_->getEndpointState("docs", "docs", 0).snapshot;
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->status, "error");
  EXPECT_EQ(snapshot->error, "Publishing was interrupted. Click Update to try again.");
  // The interrupted publish never produced a snapshot, so none is listed.
  EXPECT_EQ(bj::serialize(call("tunnel.snapshot.list")), "[]");
}

}  // namespace
}  // namespace wendrift::tunnel::engine
