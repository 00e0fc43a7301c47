// The power module against a real private system bus: only the holder of
// org.freedesktop.login1 can put the daemon to sleep.

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "modules/power/dbus_connection.hpp"
#include "modules/power/power.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::modules::power {
namespace {

using namespace std::chrono_literals;

class PrivateBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    busPath = dir.file("system_bus_socket");
    // The stock session configuration lets any peer own names; the test
    // only needs a bus where ownership of org.freedesktop.login1 is real.
    bus = std::make_unique<testing::Process>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--config-file=/usr/share/dbus-1/session.conf",
                                 "--address=unix:path=" + busPath},
        std::map<std::string, std::string>{}, dir.path());
    ASSERT_TRUE(testing::eventually([&] { return testing::RawClient(busPath).connected(); })) << bus->err();
    address = "unix:path=" + busPath;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

    rt.start();
    Deps deps;
    deps.bus = events;
    deps.log = Logger(logs, {LogLevel::Debug, false, false});
    deps.notify = [this](const std::string& method, std::optional<boost::json::value>) {
      std::lock_guard lock(mu);
      seen.push_back(method);
    };
    run(m.init(Context(), deps));
    run(m.start(Context()));
    ASSERT_TRUE(testing::eventually([&] { return logs->contains("listening for systemd-logind sleep/wake signals"); }));
  }
  void TearDown() override {
    run(m.stop(Context()));
    rt.stop();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  template <class T>
  T run(Task<T> t) {
    return boost::asio::co_spawn(rt.executor(), std::move(t), boost::asio::use_future).get();
  }
  int emit(std::vector<std::string> args) {
    args.insert(args.begin(), EMIT_SLEEP_BIN);
    return testing::runToEnd(args, {{"DBUS_SYSTEM_BUS_ADDRESS", address}}, dir.path()).status;
  }
  std::vector<std::string> notifications() {
    std::lock_guard lock(mu);
    return seen;
  }

  testing::TempDir dir;
  std::string busPath, address;
  std::unique_ptr<testing::Process> bus;
  async::Runtime rt{2, 1};
  std::shared_ptr<bus::EventBus> events = std::make_shared<bus::EventBus>();
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  PowerModule m;
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_F(PrivateBusTest, OnlyTheLoginManagerIsHeard) {
  // Another process on the bus sends the same signal: ignored.
  ASSERT_EQ(emit({"no-own", "true"}), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(notifications().empty());
  EXPECT_EQ(m.state(), "awake");
  // The name holder sends malformed ones, then a real sleep and wake.
  ASSERT_EQ(emit({"own", "empty", "text", "true", "false"}), 0);
  ASSERT_TRUE(testing::eventually([&] { return notifications().size() >= 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(notifications(), (std::vector<std::string>{"power.suspend", "power.resume"}));
  EXPECT_EQ(m.state(), "awake");
}

// A peer that does not own the login manager's name sends the signal to
// each connection by its unique name, which no match rule filters.
Task<void> sendToEveryone(std::string address, std::string* ownName) {
  auto ex = co_await boost::asio::this_coro::executor;
  dbus::Connection peer(ex);
  co_await peer.open(address);
  *ownName = peer.uniqueName();
  for (int i = 0; i < 16; ++i) {
    dbus::Message s;
    s.type = dbus::MessageType::Signal;
    s.path = "/org/freedesktop/login1";
    s.interface = "org.freedesktop.login1.Manager";
    s.member = "PrepareForSleep";
    s.destination = ":1." + std::to_string(i);
    s.signature = "b";
    s.body = dbus::BodyWriter().boolean(true).take();
    co_await peer.send(s);
  }
  // The bus handles a connection's messages in order: once this is
  // answered, the signals above are on their way.
  dbus::Message ping = dbus::busCall("GetId");
  std::uint32_t serial = co_await peer.send(ping);
  for (;;) {
    dbus::Message m = co_await peer.receive();
    if (m.replySerial == serial) co_return;
  }
}

TEST_F(PrivateBusTest, SignalsSentByNameAreNotHeard) {
  std::string ownName;
  run(sendToEveryone(address, &ownName));
  ASSERT_EQ(ownName.rfind(":1.", 0), 0u) << ownName;
  // Heard, the signal above would make this wake a change too.
  ASSERT_EQ(emit({"own", "false", "true"}), 0);
  ASSERT_TRUE(testing::eventually([&] { return !notifications().empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(notifications(), (std::vector<std::string>{"power.suspend"}));
}

}  // namespace
}  // namespace wendrift::modules::power
