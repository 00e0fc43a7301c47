/*
 * Runs the analytics module with the real HTTP sender against a fake backend, checking what
 * travels on the wire and that slow or failing endpoints neither delay nor break the caller. Each
 * test calls start() first with the base URL it wants, then captures events and polls the
 * backend's requests or the log, because sends run in the background.
 */
#include "modules/analytics/http_sender.hpp"

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "bus/bus.hpp"
#include "config/config.hpp"
#include "configstore/store.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::modules::analytics {
namespace {

using namespace std::chrono_literals;

class IngestionTest : public ::testing::Test {
 protected:
  void start(std::string baseURL) {
    rt.start();
    std::filesystem::create_directories(dir.file("projects"));
    store = std::make_shared<configstore::Store>(dir.file("config.yml"), dir.file("projects"),
                                                 std::make_shared<bus::EventBus>(), Logger());
    store->load();
    store->updateDaemonConfig([](configstore::DaemonConfig& c) {
      c.usageDataAllowed = true;
      // Present in the config so that the check for a missing Authorization header means
      // something.
      c.accountKey = "sk-must-not-travel";
    });
    tunnel::TransportOptions t;
    // Lets the transport verify the fake backend's own certificate.
    t.caFile = fake.caFile();
    AnalyticsOptions opts;
    opts.baseURL = std::move(baseURL);
    opts.ingestionKey = "k3y0test";
    // Cuts the default 10 s down so that the hanging endpoint times out within the test.
    opts.sendTimeout = 500ms;
    Logger log(logs, {LogLevel::Debug, false, false});
    m = std::make_shared<AnalyticsModule>(rt.executor(), makeHttpSender(t), opts);
    Deps deps;
    deps.store = store;
    deps.version = std::make_shared<config::VersionInfo>("1.3.1", "standalone");
    deps.log = log;
    boost::asio::co_spawn(rt.executor(), m->init(Context(), deps), boost::asio::use_future).get();
  }
  void TearDown() override { rt.stop(); }

  fakes::FakeBackend fake;
  async::Runtime rt{2, 1};
  testing::TempDir dir;
  std::shared_ptr<configstore::Store> store;
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  std::shared_ptr<AnalyticsModule> m;
};

TEST_F(IngestionTest, EventsArrivePlainlyAndAnswersAreIgnored) {
  start(fake.baseURL());
  for (unsigned status : {200u, 500u}) {
    fake.on("POST", "/api/v1/analytics/capture", fakes::Answer::json(status, "{}"));
    m->capture({"daemon start", "event", {}});
  }
  ASSERT_TRUE(testing::eventually([&] { return fake.requests("POST", "/api/v1/analytics/capture").size() == 2; }));
  // Both events are equal, so it does not matter which arrived first.
  auto r = fake.requests("POST", "/api/v1/analytics/capture").at(0);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("x-api-key"), "k3y0test");
  EXPECT_FALSE(r.hasHeader("Authorization"));
  EXPECT_EQ(r.header("User-Agent").find("via/"), std::string::npos);
  EXPECT_NE(r.body.find(R"("event":"daemon start")"), std::string::npos);
  // Gives a failure line time to appear before its absence is checked; the 500 answer must not
  // count as a failure.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(logs->contains("analytics send failed"));
}

TEST_F(IngestionTest, AHangingOrAbsentEndpointDelaysNothing) {
  start(fake.baseURL());
  fake.on("POST", "/api/v1/analytics/capture", fakes::Answer::hanging());
  auto t0 = std::chrono::steady_clock::now();
  m->capture({"x", "event", {}});
  // Below the 500 ms send timeout, so a capture that waited for its send would miss this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  // The request ends at the timeout, which send() logs like other failures.
  EXPECT_TRUE(testing::eventually([&] { return logs->contains("analytics send failed"); }));
}

TEST_F(IngestionTest, RefusedConnectionOnlyLogs) {
  // Nothing should be listening on this port, so the connection fails before any request is sent.
  start("https://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()));
  m->capture({"x", "event", {}});
  EXPECT_TRUE(testing::eventually([&] { return logs->contains("analytics send failed"); }));
}

}  // namespace
}  // namespace wendrift::modules::analytics
