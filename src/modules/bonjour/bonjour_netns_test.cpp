// The module in a network namespace of its own, linked by a veth pair to a
// second namespace where independent queriers (python-zeroconf, dnspython)
// and tcpdump look at what it sends. Needs root; skipped elsewhere.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "bus/bus.hpp"
#include "configstore/store.hpp"
#include "modules/bonjour/bonjour_module.hpp"
#include "support/file_tree.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::modules::bonjour {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace cs = wendrift::configstore;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wendrift::testing::eventually;
using wendrift::testing::runCommand;

// Both IPv4 addresses lie in one /24, so the two ends reach each other without a gateway. The IPv6
// address is from the range reserved for documentation.
constexpr const char* kHostIP = "10.77.0.1";
constexpr const char* kHostIPv6 = "2001:db8:77::1";
constexpr const char* kQuerierIP = "10.77.0.2";

// Two namespaces joined by a veth pair, each with a multicast route.
class NamespacePair {
 public:
  // A failed step is recorded in why instead of thrown, and the tests then skip with that text.
  // The process ID keeps parallel runs apart and fits the kernel's limit of 15 characters for
  // interface names: "wdh" and a seven-digit ID make 10.
  NamespacePair() {
    auto tag = std::to_string(::getpid());
    host = "wdmh" + tag;
    querier = "wdmq" + tag;
    hostIf = "wdh" + tag;
    querierIf = "wdq" + tag;
    if (::geteuid() != 0) {
      why = "network namespaces need root";
      return;
    }
    // The order matters: an interface loses its addresses when it changes namespace, so it is
    // moved first, and a route needs its link up. Duplicate address detection is turned off
    // because the IPv6 address would otherwise be tentative for a while and not usable at once.
    std::vector<std::string> steps = {
        "ip netns add " + host,
        "ip netns add " + querier,
        "ip link add " + hostIf + " type veth peer name " + querierIf,
        "ip link set " + hostIf + " netns " + host,
        "ip link set " + querierIf + " netns " + querier,
        "ip netns exec " + host + " sysctl -qw net.ipv6.conf." + hostIf + ".accept_dad=0",
        "ip netns exec " + querier + " sysctl -qw net.ipv6.conf." + querierIf + ".accept_dad=0",
        "ip -n " + host + " addr add " + kHostIP + "/24 dev " + hostIf,
        "ip -n " + host + " addr add " + kHostIPv6 + "/64 dev " + hostIf + " nodad",
        "ip -n " + querier + " addr add " + kQuerierIP + "/24 dev " + querierIf,
        "ip -n " + host + " link set lo up",
        "ip -n " + querier + " link set lo up",
        "ip -n " + host + " link set " + hostIf + " up",
        "ip -n " + querier + " link set " + querierIf + " up",
        "ip -n " + host + " route add 224.0.0.0/4 dev " + hostIf,
        "ip -n " + querier + " route add 224.0.0.0/4 dev " + querierIf,
    };
    for (const auto& s : steps) {
      auto r = runCommand(s + " 2>&1");
      if (r.status != 0) {
        why = "network namespaces unavailable: `" + s + "`: " + r.output;
        return;
      }
    }
  }
  // Deleting a namespace also removes the veth end inside it. Errors are ignored, since setup may
  // have stopped before either namespace existed.
  ~NamespacePair() {
    runCommand("ip netns del " + host + " 2>/dev/null");
    runCommand("ip netns del " + querier + " 2>/dev/null");
  }
  bool ready() const { return why.empty(); }
  // ASSERT_EQ only leaves this function; the calling test goes on, marked as failed.
  void inHost(const std::string& command) const {
    auto r = runCommand("ip -n " + host + " " + command + " 2>&1");
    ASSERT_EQ(r.status, 0) << command << ": " << r.output;
  }

  std::string host, querier, hostIf, querierIf, why;
};

// Without the variable the path is relative to the working directory, which must then be the
// source root.
std::string querierScript() {
  const char* src = std::getenv("WENDRIFT_SOURCE_DIR");
  return std::string(src ? src : ".") + "/src/modules/bonjour/testdata/mdns_querier.py";
}

cs::Endpoint local(std::string url) {
  cs::Endpoint e;
  e.url = std::move(url);
  e.scheme = "http";
  return e;
}

// The module runs on the loop thread inside the host namespace, while the test body stays in the
// original one, drives it through run() and looks from outside through querier(). The namespace
// pair is built once and shared by the suite, so a test that alters its addresses has to put them
// back.
class BonjourOnTheWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pair = new NamespacePair(); }
  static void TearDownTestSuite() {
    delete pair;
    pair = nullptr;
  }

  void SetUp() override {
    // Skipping here leaves loop unstarted and module null, and TearDown still runs, hence its
    // checks on both.
    if (!pair->ready()) GTEST_SKIP() << pair->why;
    fs::create_directories(fs::path(dir.path()) / "projects");
    bus = std::make_shared<bus::EventBus>();
    store = std::make_shared<cs::Store>(dir.file("config.yml"), dir.file("projects"), bus, Logger());
    store->load();
    sink = std::make_shared<MemorySink>();
    // Every socket of the module belongs to the namespace of the thread
    // that opens it, and all its work runs on this one thread.
    loop = std::thread([this, ns = "/run/netns/" + pair->host] {
      // setns moves only the calling thread, so it has to happen here and before io.run(). The
      // descriptor can be closed at once, as the thread keeps its namespace without it.
      int fd = ::open(ns.c_str(), O_RDONLY);
      entered.set_value(fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0);
      if (fd >= 0) ::close(fd);
      io.run();
    });
    // Waits for the switch, so that no module work is handed to a thread in the wrong namespace.
    // On failure the loop still runs and TearDown can end it.
    ASSERT_TRUE(entered.get_future().get()) << "setns failed";
  }

  // stop() needs the loop running, so it comes first. Dropping the work guard then lets io.run()
  // return once nothing is pending, and the thread can be joined.
  void TearDown() override {
    if (module) run(module->stop(Context()));
    work.reset();
    if (loop.joinable()) loop.join();
  }

  // Blocks the test thread until the task ends and rethrows its exception. Called from the loop
  // thread it would wait for itself forever.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  void startModule(BonjourOptions opts = {}) {
    // Replaces any responder timing the caller set in opts; the other options are kept.
    opts.responder = {std::chrono::milliseconds(50), std::chrono::milliseconds(300), std::chrono::milliseconds(500)};
    module = std::make_shared<BonjourModule>(opts);
    Deps deps;
    deps.store = store;
    deps.bus = bus;
    deps.log = Logger(sink, {LogLevel::Debug, false, false});
    deps.notify = [this](const std::string& method, std::optional<bj::value> params) {
      std::lock_guard lock(mu);
      notes.push_back(method + " " + (params ? bj::serialize(*params) : ""));
    };
    // init() has to come first because it makes the strand that start() uses. When start()
    // returns, the first pass is over, so tests can check states and bonjour.find without polling.
    run(module->init(Context(), deps));
    run(module->start(Context()));
  }

  bj::value rpc(const std::string& method, const std::string& params = "") {
    return *run(module->handleRPC(Context(), method, params));
  }

  // The tests give their service the ID "web", so the index alone picks the endpoint.
  std::string status(int index, const std::string& project = "p1") {
    return store->getEndpointState(project, "web", index).status;
  }

  // Runs the querier in the other namespace and reads its JSON.
  bj::value querier(const std::vector<std::string>& args) {
    // Arguments are wrapped in single quotes for the shell, so they must not contain one
    // themselves.
    std::string cmd = "ip netns exec " + pair->querier + " /usr/bin/python3 " + querierScript();
    for (const auto& a : args) cmd += " '" + a + "'";
    // stderr is merged in to show up in failure messages, which also means that any warning from
    // the script would make the JSON parse fail.
    auto r = runCommand(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
    // Null tells a failed run from an empty answer, so callers look at the type before they read
    // it.
    if (r.status != 0) return nullptr;
    return bj::parse(r.output);
  }

  // Asks until something answers (the responder may still be probing).
  bj::array queryUntilAnswered(const std::string& name, const std::string& type, bool legacy = false) {
    // Retries for up to 20 s and returns the first answer that is not empty. If none comes the
    // result is an empty array, which the callers assert on.
    bj::array got;
    eventually(
        [&] {
          std::vector<std::string> args{"query", kQuerierIP, name, type};
          if (legacy) args.push_back("legacy");
          auto v = querier(args);
          if (v.is_array()) got = v.as_array();
          return !got.empty();
        },
        20s);
    return got;
  }

  static inline NamespacePair* pair = nullptr;
  wendrift::testing::TempDir dir;
  std::shared_ptr<bus::EventBus> bus;
  std::shared_ptr<cs::Store> store;
  std::shared_ptr<MemorySink> sink;
  asio::io_context io;
  // Keeps io.run() from returning while no work is queued; it is optional so that TearDown can
  // release it early.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::promise<bool> entered;
  std::thread loop;
  std::shared_ptr<BonjourModule> module;
  std::mutex mu;
  std::vector<std::string> notes;
};

TEST_F(BonjourOnTheWire, AnExactNameResolvesForZeroconfAndPlainQueries) {
  // The mixed-case URL must come back as shop.local in both fields of bonjour.find, since keys and
  // domains are lower-cased.
  store->addProject("p1", "P1", "", {{"web", cs::Service{"web", "http://localhost:3000", {local("Shop.Local")}}}});
  startModule();
  EXPECT_EQ(status(0), "published");
  EXPECT_EQ(bj::serialize(rpc("bonjour.find")), R"([{"key":"shop.local","domain":"shop.local"}])");
  EXPECT_EQ(bj::serialize(rpc("bonjour.get-ip-addresses")),
            std::string(R"({"ipv4":")") + kHostIP + R"(","ipv6":")" + kHostIPv6 + R"("})");

  auto info = querier({"service", kQuerierIP, "_http._tcp.local.", "shop._http._tcp.local."});
  ASSERT_TRUE(info.is_object()) << bj::serialize(info);
  // The port announced is 80 and not the 3000 of the service's target URL.
  EXPECT_EQ(info.at("port").as_int64(), 80);
  EXPECT_EQ(info.at("server").as_string(), "shop.local.");
  EXPECT_EQ(bj::serialize(info.at("addresses")), std::string("[\"") + kHostIP + "\",\"" + kHostIPv6 + "\"]");

  // The same name is asked twice, first as multicast DNS with ID 0 and TTL 120, then as a plain
  // DNS client.
  for (bool legacy : {false, true}) {
    auto answers = queryUntilAnswered("shop.local.", "A", legacy);
    ASSERT_FALSE(answers.empty()) << (legacy ? "legacy" : "multicast");
    const auto& first = answers[0].as_object();
    const auto& rec = first.at("answers").as_array()[0].as_object();
    EXPECT_EQ(rec.at("data").as_string(), kHostIP);
    // A plain DNS client gets its ID and question back and a short TTL.
    EXPECT_EQ(first.at("id").as_int64(), legacy ? 4242 : 0);
    EXPECT_EQ(rec.at("ttl").as_int64(), legacy ? 10 : 120);
  }
}

TEST_F(BonjourOnTheWire, NamesBelowAWildcardAreAnswered) {
  store->addProject("p1", "P1", "",
                    {{"web", cs::Service{"web", "http://localhost:3000", {local("*.Wild.local"), local("exact.wild.local")}}}});
  startModule();
  EXPECT_EQ(status(0), "published");

  // The capitals check two things: matching ignores case, and the answer repeats the name as it
  // was asked, not in the stored lower-case form.
  auto answers = queryUntilAnswered("Api.Wild.Local.", "A");
  ASSERT_FALSE(answers.empty());
  const auto& m = answers[0].as_object();
  EXPECT_EQ(m.at("id").as_int64(), 0);
  // 0x8400 is the response bit 0x8000 plus the authoritative bit 0x0400, as multicast DNS answers
  // carry.
  EXPECT_EQ(m.at("flags").as_int64(), 0x8400);
  EXPECT_EQ(m.at("questions").as_int64(), 0);
  ASSERT_EQ(m.at("answers").as_array().size(), 1u);
  const auto& rec = m.at("answers").as_array()[0].as_object();
  EXPECT_EQ(rec.at("name").as_string(), "Api.Wild.Local.");
  EXPECT_EQ(rec.at("ttl").as_int64(), 5);
  // Class 1 is plain IN. With the cache-flush bit of multicast DNS it would read 0x8001.
  EXPECT_EQ(rec.at("class").as_int64(), 1);
  EXPECT_EQ(rec.at("data").as_string(), kHostIP);

  // Two labels below the wildcard, so "*.wild.local" has to match deeper names than a.wild.local
  // too.
  auto v6 = queryUntilAnswered("a.b.wild.local.", "AAAA");
  ASSERT_FALSE(v6.empty());
  EXPECT_EQ(v6[0].at("answers").as_array()[0].at("data").as_string(), kHostIPv6);

  // The exact name is answered by its own responder (TTL 120), never with the wildcard's TTL 5.
  auto exact = queryUntilAnswered("exact.wild.local.", "A");
  ASSERT_FALSE(exact.empty());
  for (const auto& msg : exact)
    for (const auto& r : msg.at("answers").as_array()) EXPECT_NE(r.at("ttl").as_int64(), 5);
}

TEST_F(BonjourOnTheWire, UnpublishSendsTheGoodbyeTwice) {
  store->addProject("p1", "P1", "", {{"web", cs::Service{"web", "http://localhost:3000", {local("shop.local")}}}});
  startModule();
  // An answer proves that the responder is past probing, so the goodbye withdraws a name really in
  // use.
  ASSERT_FALSE(queryUntilAnswered("shop.local.", "A").empty());

  std::string pcap = dir.file("goodbye.pcap");
  wendrift::testing::Process dump({"/usr/sbin/ip", "netns", "exec", pair->querier, "/usr/bin/tcpdump", "-i",
                                   pair->querierIf, "-U", "-w", pcap, "udp", "port", "5353"},
                                  {}, dir.path());
  // tcpdump prints this once it captures. Unpublishing any earlier could lose the first goodbye.
  ASSERT_TRUE(eventually([&] { return dump.err().find("listening on") != std::string::npos; }, 20s)) << dump.err();

  auto answer = rpc("bonjour.unpublish", R"({"project_id":"p1","service_id":"web","endpoint_idx":0})");
  EXPECT_EQ(bj::serialize(answer), R"({"status":"unpublished"})");
  EXPECT_EQ(status(0), "unpublished");
  EXPECT_EQ(bj::serialize(rpc("bonjour.find")), "[]");
  // The entry has left the map, so a second call finds nothing to withdraw and sends no further
  // goodbye.
  EXPECT_EQ(bj::serialize(rpc("bonjour.unpublish", R"({"project_id":"p1","service_id":"web","endpoint_idx":0})")),
            R"({"status":"not_published"})");

  // tcpdump writes each packet as it comes (-U); give the last one a moment.
  std::string seen;
  eventually(
      [&] {
        auto v = querier({"goodbyes", pcap, "shop.local"});
        seen = bj::serialize(v);
        // This only waits for at least two packets. The exact count is checked on a second read
        // after tcpdump has ended, which would also show a third.
        return v.is_array() && v.as_array().size() >= 2;
      },
      10s);
  dump.signal(SIGINT);
  dump.wait(10s);
  auto packets = querier({"goodbyes", pcap, "shop.local"}).as_array();
  ASSERT_EQ(packets.size(), 2u) << seen;
  for (const auto& p : packets) {
    EXPECT_EQ(p.at("sport").as_int64(), 5353);
    EXPECT_EQ(p.at("id").as_int64(), 0);
    EXPECT_EQ(p.at("flags").as_int64(), 0x8400);
    EXPECT_EQ(p.at("records").as_int64(), 2);  // the A and the AAAA record
  }
  // The two goodbyes must be spaced out, not sent back to back. The bounds of 0.2 s and 2 s leave
  // room for a slow machine.
  double gap = packets[1].at("t").as_double() - packets[0].at("t").as_double();
  EXPECT_GE(gap, 0.2);
  EXPECT_LE(gap, 2.0);
}

TEST_F(BonjourOnTheWire, SuspendWithdrawsAndResumeAnnouncesAgain) {
  store->addProject("p1", "P1", "",
                    {{"web", cs::Service{"web", "http://localhost:3000", {local("shop.local"), local("*.w.local")}}}});
  startModule();
  ASSERT_FALSE(queryUntilAnswered("x.w.local.", "A").empty());

  bus->publish(bus::topics::kSystemSuspend);
  // handleSuspend() logs this as its last step, so the checks below can look at once without
  // polling.
  ASSERT_TRUE(eventually([&] { return sink->contains("bonjour paused (system suspend)"); }, 10s));
  EXPECT_EQ(bj::serialize(rpc("bonjour.find")), "[]");
  EXPECT_EQ(status(0), "published");  // states stay as they were
  EXPECT_TRUE(sink->contains("wildcard responder stopped"));
  // A single query is enough here: the wildcard responder has stopped, and an empty array is the
  // expected result, not a reason to retry.
  EXPECT_TRUE(querier({"query", kQuerierIP, "x.w.local.", "A"}).as_array().empty());

  bus->publish(bus::topics::kSystemResume);
  // bonjour.find fills as soon as a responder is spawned, before it has to answer, and the
  // wildcard starts only after the exact names. So the queries below poll as well.
  ASSERT_TRUE(eventually([&] { return bj::serialize(rpc("bonjour.find")) != "[]"; }, 10s));
  EXPECT_FALSE(queryUntilAnswered("x.w.local.", "A").empty());
  EXPECT_FALSE(queryUntilAnswered("shop.local.", "A").empty());
}

TEST_F(BonjourOnTheWire, AnAddressChangeAnnouncesTheNewAddress) {
  store->addProject("p1", "P1", "", {{"web", cs::Service{"web", "http://localhost:3000", {local("shop.local")}}}});
  BonjourOptions opts;
  // With the default poll of 10 s the change might not be noticed within the 10 s allowed below.
  opts.addressPoll = 200ms;
  startModule(opts);
  ASSERT_FALSE(queryUntilAnswered("shop.local.", "A").empty());

  // The monitor may poll between these two commands and see a host with only IPv6. The new IPv4
  // address is then a second change on a later poll, so the test waits for the final answer and
  // not for one certain log entry.
  pair->inHost("addr del " + std::string(kHostIP) + "/24 dev " + pair->hostIf);
  pair->inHost("addr add 10.77.0.9/24 dev " + pair->hostIf);
  ASSERT_TRUE(eventually([&] { return sink->contains("IP address changed"); }, 10s));
  bool moved = eventually(
      [&] {
        auto got = querier({"query", kQuerierIP, "shop.local.", "A"});
        for (const auto& m : got.as_array())
          for (const auto& r : m.at("answers").as_array())
            if (r.at("data").as_string() == "10.77.0.9" && r.at("ttl").as_int64() > 0) return true;
        return false;
      },
      20s);
  EXPECT_TRUE(moved);
  // Restores the address, since the namespaces are shared with the other tests of the suite.
  pair->inHost("addr del 10.77.0.9/24 dev " + pair->hostIf);
  pair->inHost("addr add " + std::string(kHostIP) + "/24 dev " + pair->hostIf);
}

}  // namespace
}  // namespace wendrift::modules::bonjour
