/*
 * Exercises consent, payload text, de-duplication and failure handling of the analytics module
 * without a network. The fixture runs the module on a real runtime with a real config store in a
 * temporary directory, and its sender records each request as "url key body" instead of posting
 * it. Sends finish on runtime threads after capture() has returned, so tests read them through
 * sentNow() or poll the log.
 */
#include "modules/analytics/analytics.hpp"

#include <algorithm>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/json.hpp"
#include "bus/bus.hpp"
#include "config/config.hpp"
#include "configstore/store.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::modules::analytics {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    std::filesystem::create_directories(dir.file("projects"));
    store = std::make_shared<configstore::Store>(dir.file("config.yml"), dir.file("projects"), bus, Logger());
    store->load();
    AnalyticsOptions opts;
    opts.baseURL = "https://backend.test";
    opts.ingestionKey = "k3y0test";
    // Shorter than the default 5 s, so a test can wait for it to pass.
    opts.dedupWindow = 300ms;
    m = std::make_shared<AnalyticsModule>(
        rt.executor(),
        [this](Context, std::string url, std::string key, std::string body) -> Task<void> {
          // The sender runs on the runtime's threads while the test thread reads the list.
          std::lock_guard lock(mu);
          // Recorded before the failure below is thrown, so a failed send can still be inspected.
          sent.push_back(url + " " + key + " " + body);
          if (failSends) throw Error("dial tcp: connection refused");
          co_return;
        },
        opts);
    Deps deps;
    deps.store = store;
    deps.version = version;
    // Debug level, because a failed send is logged no higher.
    deps.log = Logger(logs, {LogLevel::Debug, false, false});
    run(m->init(Context(), deps));
  }
  // Stops the runtime while the module and the list its tasks use still exist; members are
  // destroyed only afterwards.
  void TearDown() override { rt.stop(); }
  template <class T>
  T run(Task<T> t) {
    // Blocks until the task ends and rethrows what it threw, which rpc() turns into text.
    return boost::asio::co_spawn(rt.executor(), std::move(t), boost::asio::use_future).get();
  }
  // The answer as JSON, or "error: " and the message, so both outcomes compare as strings.
  std::string rpc(const std::string& method, const std::string& params) {
    try {
      return json::write(*run(m->handleRPC(Context(), method, params)));
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  std::vector<std::string> sentNow() {
    // A fixed wait rather than polling, since some tests expect that nothing arrives and there is
    // no event to wait for.
    std::this_thread::sleep_for(50ms);  // sends run on tasks of their own
    std::lock_guard lock(mu);
    return sent;
  }

  async::Runtime rt{2, 1};
  testing::TempDir dir;
  std::shared_ptr<bus::EventBus> bus = std::make_shared<bus::EventBus>();
  std::shared_ptr<configstore::Store> store;
  std::shared_ptr<config::VersionInfo> version = std::make_shared<config::VersionInfo>("1.3.1", "standalone");
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  std::shared_ptr<AnalyticsModule> m;
  std::mutex mu;
  std::vector<std::string> sent;
  bool failSends = false;
};

TEST_F(AnalyticsTest, NothingIsSentWithoutConsent) {
  // Answered "ok" although consent is unset and nothing goes out.
  EXPECT_EQ(rpc("analytics.capture", R"({"event":"x","type":"event"})"), R"({"status":"ok"})");
  EXPECT_TRUE(sentNow().empty());
  // Leaving out "allowed" means false.
  EXPECT_EQ(rpc("analytics.set-usage-data-allowed", "{}"), R"({"status":"ok"})");
  EXPECT_EQ(store->getDaemonConfig()->usageDataAllowed, false);  // stored explicitly
  m->capture({"x", "event", {}});
  EXPECT_TRUE(sentNow().empty());
  EXPECT_EQ(rpc("analytics.set-usage-data-allowed", R"({"allowed":true})"), R"({"status":"ok"})");
  // The device id is read from the store at each capture, so it shows up in the next payload.
  store->updateDaemonConfig([](configstore::DaemonConfig& c) { c.deviceId = "dev-1"; });
  m->capture({"daemon start", "event", {}});
  auto s = sentNow();
  ASSERT_EQ(s.size(), 1u);
  // The whole text is compared, which fixes the key order at both levels, the null for empty
  // properties and the empty desktop version.
  EXPECT_EQ(s[0],
            "https://backend.test/api/v1/analytics/capture k3y0test "
            R"({"app":{"arch":"amd64","cli_dist":"standalone","cli_version":"1.3.1","platform":"linux","version":""},)"
            R"("device_id":"dev-1","event":"daemon start","properties":null,"type":"event"})");
  EXPECT_EQ(rpc("analytics.other", "{}"), "error: Unknown method: analytics.other");
  EXPECT_EQ(rpc("analytics.capture", R"({"properties":[1]})"),
            "error: Invalid params: json: cannot unmarshal array into field properties of type map");
}

TEST_F(AnalyticsTest, ErrorEventsAreDeduplicatedWithinTheWindow) {
  store->updateDaemonConfig([](configstore::DaemonConfig& c) { c.usageDataAllowed = true; });
  bj::object a{{"code", 1}}, b{{"code", 2}};
  m->capture({"boom", "error", a});
  m->capture({"boom", "error", a});  // duplicate: dropped
  m->capture({"boom", "error", b});  // differs in one value: sent
  m->capture({"tick", "event", {}});
  m->capture({"tick", "event", {}});  // other types are never de-duplicated
  // One "boom" with code 1, one with code 2 and both ticks.
  EXPECT_EQ(sentNow().size(), 4u);
  // Equal except for the order of keys inside nested objects: one event.
  bj::object deep1{{"ctx", {{"z", 1}, {"a", bj::array{bj::object{{"y", 1}, {"x", 2}}}}}}};
  // The keys differ in order at the top of ctx and inside an array element, so sorting has to
  // reach through arrays as well.
  bj::object deep2{{"ctx", {{"a", bj::array{bj::object{{"x", 2}, {"y", 1}}}}, {"z", 1}}}};
  m->capture({"nested", "error", deep1});
  m->capture({"nested", "error", deep2});
  auto sent = sentNow();
  // The four from before and one of the nested pair.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const std::string& body) {
    return body.find(R"("properties":{"ctx":{"a":[{"x":2,"y":1}],"z":1}})") != std::string::npos;
  }));
  // Longer than the 300 ms window, so the first payload is accepted again and becomes the sixth.
  std::this_thread::sleep_for(400ms);
  m->capture({"boom", "error", a});
  EXPECT_EQ(sentNow().size(), 6u);
}

TEST_F(AnalyticsTest, SendFailuresOnlyLogAtDebugLevel) {
  store->updateDaemonConfig([](configstore::DaemonConfig& c) { c.usageDataAllowed = true; });
  // Set before the capture, as the sender checks it when the task runs.
  failSends = true;
  EXPECT_EQ(rpc("analytics.capture", R"({"event":"mcp tool-call","properties":{"tool":"x","ok":true}})"),
            R"({"status":"ok"})");
  EXPECT_TRUE(testing::eventually([&] { return logs->contains("analytics send failed"); }));
  // The tool and ok keys come out sorted, and the type missing from the request is sent as an
  // empty string.
  EXPECT_NE(sentNow().at(0).find(R"("properties":{"ok":true,"tool":"x"},"type":"")"), std::string::npos);
}

}  // namespace
}  // namespace wendrift::modules::analytics
