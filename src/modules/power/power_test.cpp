/*
 * Drives the power module through a scripted signal source, and once through the real one with an
 * unreachable bus. Bus events and client notifications land in one list, so their relative order
 * can be checked. The module works on runtime threads while the test thread polls for results.
 */
#include "modules/power/power.hpp"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/json.hpp"

namespace wendrift::modules::power {
namespace {

using namespace std::chrono_literals;

// Hands the module's signal callback to the test.
class ScriptedSource : public SignalSource {
 public:
  explicit ScriptedSource(std::function<void(Signal)>* out) : out_(out) {}
  Task<void> run(const Context& ctx, std::function<void()> onListening, std::function<void(Signal)> onSignal) override {
    onListening();
    *out_ = std::move(onSignal);
    // Stays pending until stop, as a live source would.
    co_await async::waitDone(ctx);
  }

 private:
  std::function<void(Signal)>* out_;
};

class PowerTest : public ::testing::Test {
 protected:
  // The subscriptions are made before the module starts, so no event can slip by unrecorded.
  void start(PowerModule::SourceFactory f) {
    rt.start();
    m = std::make_unique<PowerModule>(std::move(f));
    Deps deps;
    deps.bus = bus;
    deps.log = Logger(logs, {LogLevel::Debug, false, false});
    deps.notify = [this](const std::string& method, std::optional<boost::json::value>) {
      std::lock_guard lock(mu);
      seen.push_back("notify:" + method);
    };
    for (auto t : {bus::topics::kSystemSuspend, bus::topics::kSystemResume})
      bus->subscribe(t, [this](const bus::Event& e) {
        std::lock_guard lock(mu);
        seen.push_back("bus:" + e.topic);
      });
    run(m->init(Context(), deps));
    run(m->start(Context()));
  }
  void TearDown() override {
    // The module is stopped first because run needs a working runtime. m is null if a test never
    // called start.
    if (m) run(m->stop(Context()));
    rt.stop();
  }
  template <class T>
  T run(Task<T> t) {
    // Blocks the test thread until the task ends and rethrows its exception, which EXPECT_THROW
    // relies on.
    return boost::asio::co_spawn(rt.executor(), std::move(t), boost::asio::use_future).get();
  }
  // Waits up to about 2.5 seconds (500 times 5 ms). On timeout it returns what has arrived, so a
  // failed comparison shows the actual entries.
  std::vector<std::string> waitSeen(size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (seen.size() >= n) return seen;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mu);
    return seen;
  }
  std::string status() { return json::write(*run(m->handleRPC(Context(), "power.status", ""))); }

  async::Runtime rt{2, 1};
  std::shared_ptr<bus::EventBus> bus = std::make_shared<bus::EventBus>();
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  std::unique_ptr<PowerModule> m;
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_F(PowerTest, SleepAndWakeAlternateAndReachBusThenClients) {
  std::function<void(Signal)> deliver;
  start([&](const Logger&) { return std::make_unique<ScriptedSource>(&deliver); });
  for (int i = 0; i < 200 && !deliver; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(deliver);
  const std::string name = "org.freedesktop.login1.Manager.PrepareForSleep";
  deliver({name, {false}});              // already awake: nothing
  deliver({name, {}});                   // no body
  deliver({name, {std::string("s")}});   // not a boolean
  deliver({"org.other.Iface.PrepareForSleep", {true}});
  // No wait is needed: deliver calls handleSignal directly, and the state changes before it
  // returns.
  EXPECT_EQ(status(), R"({"state":"awake"})");
  deliver({name, {true}});
  EXPECT_EQ(waitSeen(2), (std::vector<std::string>{"bus:system.suspend", "notify:power.suspend"}));
  EXPECT_EQ(status(), R"({"state":"sleep"})");
  deliver({name, {true}});
  EXPECT_TRUE(logs->contains("system suspend ignored; already suspended"));
  deliver({name, {false}});
  // Four entries in all show that the repeated suspend published nothing.
  EXPECT_EQ(waitSeen(4), (std::vector<std::string>{"bus:system.suspend", "notify:power.suspend", "bus:system.resume",
                                                   "notify:power.resume"}));
  EXPECT_EQ(status(), R"({"state":"awake"})");
  // This line is logged before the client notification, so it is present once the fourth entry has
  // been seen.
  EXPECT_TRUE(logs->contains("power event handlers completed module=power topic=system.resume"));
  EXPECT_THROW(run(m->handleRPC(Context(), "power.other", "")), Error);
}

TEST_F(PowerTest, WithoutASystemBusItStaysAwakeAndQuiet) {
  // Must be set before start, since the monitor looks up the address as it begins to run.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/wendrift-test-bus", 1);
  start(makeSystemBusSource);
  for (int i = 0; i < 200 && !logs->contains("power monitoring disabled"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logs->contains("D-Bus system bus unavailable, power monitoring disabled"));
  EXPECT_EQ(status(), R"({"state":"awake"})");
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace wendrift::modules::power
