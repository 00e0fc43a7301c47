/*
 * Drives the racer with scripted dialers that sleep for a set time and then come up or throw, so
 * the delays decide who wins; the last test dials a fake edge over real QUIC. A test fills the
 * edge list and the scripts first, then run() blocks the test thread while the coroutine works on
 * the fixture's two-thread runtime. The counts of listings and dials, and a null transport in the
 * result, show when the cache answered.
 */
#include "modules/tunnel/racer/edge_racer.hpp"

#include <atomic>
#include <future>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "base/async.hpp"
#include "fakes/edge/fake_edge.hpp"
#include "fakes/edge/test_ca.hpp"
#include "modules/tunnel/backend/errors.hpp"
#include "modules/tunnel/quic/dial.hpp"
#include "support/process.hpp"

namespace wendrift::tunnel::racer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Carries no streams: it only gives back its address and kind and records that it was closed. The
// flag is atomic because the runtime's threads set it while the test thread polls it.
class StubTransport : public Transport {
 public:
  StubTransport(std::string addr, std::string kind) : addr_(std::move(addr)), kind_(std::move(kind)) {}
  Task<std::shared_ptr<Stream>> acceptStream(const Context&) override { throw Error("stub"); }
  void close() override { closed = true; }
  void closeWithError(std::uint64_t, const std::string&) override { closed = true; }
  Task<std::shared_ptr<Stream>> openStream(const Context&) override { throw Error("stub"); }
  std::string remoteAddr() const override { return addr_; }
  std::string type() const override { return kind_; }
  std::atomic<bool> closed{false};

 private:
  std::string addr_, kind_;
};

// Per address: how long a dial takes and whether it comes up.
struct Script {
  std::chrono::milliseconds delay;
  bool up;
};

struct StubDialer {
  std::string kind;
  std::map<std::string, Script> scripts;
  std::mutex mu;
  std::vector<std::shared_ptr<StubTransport>> made;
  std::atomic<int> calls{0};

  // Static, with the address taken by value, so the coroutine has its own copy across the sleep.
  // The dialer itself is held by pointer and must outlive the dial.
  static Task<std::shared_ptr<Transport>> dial(StubDialer* self, Context ctx, std::string address) {
    ++self->calls;
    // Copied, so a test that replaces the scripts later does not affect a dial already asleep. An
    // address without a script makes at() throw.
    auto s = self->scripts.at(address);
    // Cancelling ctx ends the sleep with an exception, so a cancelled dial adds nothing to made.
    co_await async::sleep(ctx, s.delay);
    if (!s.up) throw Error(self->kind + " dial to " + address + " failed");
    auto t = std::make_shared<StubTransport>(address, self->kind);
    std::lock_guard lk(self->mu);
    self->made.push_back(t);
    co_return t;
  }
  DialFunc func() {
    return [this](const Context& ctx, const std::string& address, const std::string&, bool) {
      return dial(this, ctx, address);
    };
  }
};

// The fixed port makes address() come out as "a:443" for host "a", which is how the scripts are
// keyed.
EdgeServer edge(std::string host) {
  EdgeServer e;
  e.host = std::move(host);
  e.port = "443";
  return e;
}

class RacerTest : public ::testing::Test {
 protected:
  RacerTest() : rt_(2) { rt_.start(); }
  ~RacerTest() override { rt_.stop(); }

  std::unique_ptr<EdgeRacer> racer(RacerOptions opts = fastOptions(), bool withSsh = true) {
    // This lambda is a coroutine and reaches the fixture through its closure, which the racer
    // keeps alive in list_. It reads edges_ at each call, so a test may change the edges after
    // building the racer.
    auto list = [this](const Context&, const std::string&) -> Task<std::vector<EdgeServer>> {
      ++lists_;
      co_return edges_;
    };
    return std::make_unique<EdgeRacer>(list, quic_.func(), withSsh ? ssh_.func() : DialFunc{}, false, Logger(),
                                       opts);
  }
  static RacerOptions fastOptions() {
    RacerOptions o;
    o.quicTimeout = 300ms;
    o.sshTimeout = 600ms;
    o.sshDelay = 50ms;
    o.raceTimeout = 2s;
    return o;
  }
  template <class T>
  T run(Task<T> t) {
    // On a strand, as the daemon runs its edge work: Asio 1.81's operator||
    // is not safe when its branches complete on two threads at once.
    auto f = asio::co_spawn(asio::make_strand(rt_.executor()), std::move(t), asio::use_future);
    // Longer than the longest race limit set here, 20 s, so only a real hang gets this far. get()
    // then rethrows what the coroutine threw, which the failure tests rely on.
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("test task hung");
    return f.get();
  }

  async::Runtime rt_;
  std::vector<EdgeServer> edges_;
  std::atomic<int> lists_{0};
  StubDialer quic_{"quic", {}, {}, {}, {}};
  StubDialer ssh_{"ssh", {}, {}, {}, {}};
};

TEST_F(RacerTest, FastestQuicWinsAndOthersAreCancelledOrClosed) {
  edges_ = {edge("a"), edge("b"), edge("c")};
  // Wide gaps, so a loaded machine still sees the dials finish in order and
  // the winner long before the SSH dials are due.
  quic_.scripts = {{"a:443", {40ms, true}}, {"b:443", {400ms, true}}, {"c:443", {800ms, true}}};
  ssh_.scripts = {{"a:443", {500ms, true}}, {"b:443", {500ms, true}}, {"c:443", {500ms, true}}};
  RacerOptions o = fastOptions();
  // Well above the 800 ms of the slowest dial, so b and c are stopped by the winner's cancel and
  // not by their own limit.
  o.quicTimeout = 5s;
  o.sshDelay = 5s;
  o.raceTimeout = 20s;
  auto r = racer(o);
  auto result = run(r->race(Context(), "key"));
  EXPECT_EQ(result.edge.host, "a");
  EXPECT_EQ(result.protocol, "quic");
  ASSERT_TRUE(result.transport);
  EXPECT_EQ(result.transport->remoteAddr(), "a:443");
  EXPECT_GE(result.latency, 40ms);
  // The launcher was still in its 5 s sleep when the cancel came.
  EXPECT_EQ(ssh_.calls, 0) << "the winner came before the SSH dials were due";
  // The losers' close runs on a task of its own.
  EXPECT_TRUE(::wendrift::testing::eventually([&] {
    std::lock_guard lk(quic_.mu);
    for (const auto& t : quic_.made)
      if (t != result.transport && !t->closed) return false;
    return true;
  }));
  EXPECT_FALSE(std::static_pointer_cast<StubTransport>(result.transport)->closed);

  // Cached: no listing and no dialling.
  auto again = run(r->race(Context(), "key"));
  EXPECT_EQ(again.edge.host, "a");
  EXPECT_EQ(again.protocol, "quic");
  EXPECT_FALSE(again.transport);
  EXPECT_EQ(lists_, 1);
}

// QUIC to a would need 10 s but is cut off at 300 ms, and QUIC to b fails at 10 ms. The SSH dials
// start at 50 ms, so b is up at about 70 ms and a at about 110 ms: b wins.
TEST_F(RacerTest, BlockedUdpLetsSshWin) {
  edges_ = {edge("a"), edge("b")};
  quic_.scripts = {{"a:443", {10s, true}}, {"b:443", {10ms, false}}};
  ssh_.scripts = {{"a:443", {60ms, true}}, {"b:443", {20ms, true}}};
  auto r = racer();
  auto result = run(r->race(Context(), "key"));
  EXPECT_EQ(result.edge.host, "b");
  EXPECT_EQ(result.protocol, "ssh");
  EXPECT_EQ(run(r->race(Context(), "key")).protocol, "ssh");

  r->invalidateEdge("a");
  EXPECT_FALSE(run(r->race(Context(), "key")).transport) << "another host leaves the cache in place";
  // Drops the entry for b, so the next race has to dial again, now with scripts that all fail.
  r->invalidateEdge("b");
  quic_.scripts = {{"a:443", {10ms, false}}, {"b:443", {10ms, false}}};
  ssh_.scripts = {{"a:443", {10ms, false}}, {"b:443", {10ms, false}}};
  try {
    run(r->race(Context(), "key"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, kErrBackendUnreachable));
    // A lost race names no host, unlike the failure of a single edge.
    EXPECT_EQ(e.message(), std::string(kErrBackendUnreachable.text) + ": all edge servers unreachable");
  }
}

// cacheTtl keeps its default of five minutes. The first race caches at second 0, so second 299 is
// still a hit, while at second 300 the age equals the lifetime and the edges are listed again.
TEST_F(RacerTest, CacheLivesStrictlyUnderItsLifetime) {
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
  RacerOptions o = fastOptions();
  auto base = std::chrono::steady_clock::now();
  o.now = [clock, base] { return base + std::chrono::seconds(clock->load()); };
  edges_ = {edge("a")};
  quic_.scripts = {{"a:443", {1ms, true}}};
  auto r = racer(o);
  EXPECT_TRUE(run(r->race(Context(), "key")).transport);
  *clock = 299;
  EXPECT_FALSE(run(r->race(Context(), "key")).transport);
  EXPECT_EQ(lists_, 1);
  *clock = 300;
  EXPECT_TRUE(run(r->race(Context(), "key")).transport);
  EXPECT_EQ(lists_, 2);

  // Without this the entry made at second 300 would answer, and the empty list would not be seen.
  r->invalidate();
  edges_ = {};
  try {
    run(r->race(Context(), "key"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "No edge servers available");
  }
}

TEST_F(RacerTest, SingleEdgeFallsBackToSsh) {
  edges_ = {edge("a")};
  quic_.scripts = {{"a:443", {10ms, false}}};
  ssh_.scripts = {{"a:443", {400ms, true}}};  // longer than the QUIC limit, inside the SSH one
  auto r = racer();
  auto result = run(r->race(Context(), "key"));
  EXPECT_EQ(result.protocol, "ssh");
  // Counted from the start of the SSH dial, without the 10 ms that QUIC took to fail.
  EXPECT_GE(result.latency, 400ms);
  r->invalidate();
  ssh_.scripts = {{"a:443", {10ms, false}}};
  try {
    run(r->race(Context(), "key"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, kErrBackendUnreachable));
    // The message quotes the last transport tried, here SSH.
    EXPECT_NE(e.message().find(": all transports failed for a: ssh dial to a:443 failed"), std::string::npos)
        << e.message();
  }
}

// A real QUIC edge on loopback.
TEST_F(RacerTest, DialsARealEdge) {
  fakes::TestCertificates certs;
  ::setenv(quic::kCaFileEnv, certs.caFile().c_str(), 1);
  auto fake = std::make_shared<fakes::FakeEdge>(rt_.executor(),
                                                fakes::FakeEdge::Options{certs.certFile(), certs.keyFile(), {}});
  fake->start();
  auto addr = fake->address();
  EdgeServer e;
  // Splits at the last colon: "host:4433" gives "host" and "4433".
  e.host = addr.substr(0, addr.rfind(':'));
  e.port = addr.substr(addr.rfind(':') + 1);
  auto list = [e](const Context&, const std::string&) -> Task<std::vector<EdgeServer>> { co_return std::vector{e}; };
  RacerOptions o;
  // With no SSH dialler there is no fallback, so the race succeeds only if the QUIC dial does.
  EdgeRacer r(list, quic::dialQuic, {}, false, Logger(), o);
  auto result = run(r.race(Context(), "key"));
  EXPECT_EQ(result.protocol, "quic");
  ASSERT_TRUE(result.transport);
  EXPECT_EQ(result.transport->type(), "quic");
  result.transport->close();
  fake->stop();
  std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace wendrift::tunnel::racer
