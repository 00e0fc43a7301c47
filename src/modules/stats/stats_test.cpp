/*
 * Tests the counters through direct calls, the RPC and removal events on a real bus. The fixture
 * runs the module's tasks on its own runtime and waits for each one, while counting happens on the
 * test's thread or on threads a test starts. The removal tests read the counters straight after
 * publish(), so they rely on the handler having run by then.
 */
#include "modules/stats/stats.hpp"

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/json.hpp"

namespace wendrift::modules::stats {
namespace {

namespace bj = boost::json;

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    Deps deps;
    deps.bus = bus;
    run(m.init(Context(), deps));
  }
  template <class T>
  T run(Task<T> t) {
    // get() blocks until the task ends and rethrows what it threw, which lets rpc() turn errors
    // into text.
    return boost::asio::co_spawn(rt.executor(), std::move(t), boost::asio::use_future).get();
  }
  std::string rpc(const std::string& method, const std::string& params) {
    try {
      return json::write(*run(m.handleRPC(Context(), method, params)));
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  async::Runtime rt{1, 1};
  std::shared_ptr<bus::EventBus> bus = std::make_shared<bus::EventBus>();
  StatsModule m;
};

TEST_F(StatsTest, CountsByStatusClassAndBytes) {
  struct Case {
    int status;
    std::uint64_t Counters::*field;
  } cases[] = {{101, &Counters::status1xx}, {204, &Counters::status2xx}, {302, &Counters::status3xx},
               {404, &Counters::status4xx}, {503, &Counters::status5xx}, {99, &Counters::status5xx},
               {600, &Counters::status5xx}, {0, &Counters::status5xx}};
  for (auto& c : cases) {
    // A new module per case starts from zero, though this thread still holds records from the
    // previous one.
    StatsModule fresh;
    fresh.record("p", "s", 0, c.status, 10, 0);
    auto got = fresh.counters("p", "s", 0);
    EXPECT_EQ(got.requests, 1u);
    EXPECT_EQ(got.*c.field, 1u) << c.status;
    EXPECT_EQ(got.bytesIn, 10u);
    EXPECT_EQ(got.bytesOut, 0u);
  }
  // Neither call may count: the first has no service id, the second no positive byte count.
  m.record("p", "", 0, 200, 1, 1);
  m.recordBytes("p", "s", 0, 0, -5);
  EXPECT_EQ(rpc("stats.endpoint", R"({"project_id":"p","service_id":"s","endpoint_idx":0})"),
            R"({"requests":0,"status_1xx":0,"status_2xx":0,"status_3xx":0,"status_4xx":0,"status_5xx":0,"bytes_in":0,"bytes_out":0})");
  m.record("p", "s", 0, 101, 5, 7);
  m.recordBytes("p", "s", 0, 100, 200);
  // Bytes are the sums 5 + 100 and 7 + 200, while requests stays 1 because recordBytes() counts no
  // exchange.
  EXPECT_EQ(rpc("stats.endpoint", R"({"project_id":"p","service_id":"s","endpoint_idx":0})"),
            R"({"requests":1,"status_1xx":1,"status_2xx":0,"status_3xx":0,"status_4xx":0,"status_5xx":0,"bytes_in":105,"bytes_out":207})");
  EXPECT_EQ(rpc("stats.other", "{}"), "error: Unknown method: stats.other");
  EXPECT_EQ(rpc("stats.endpoint", R"({"endpoint_idx":"x"})"),
            "error: Invalid params: json: cannot unmarshal string into field endpoint_idx of type int");
}

TEST_F(StatsTest, RemovedEndpointShiftsLaterIndexesDown) {
  // Bytes of 1, 2 and 3 tell the endpoints apart after the move.
  for (int i = 0; i < 3; ++i) m.record("p", "s", i, 200, i + 1, 0);
  m.record("p", "other", 2, 200, 99, 0);
  // The index is sent as a double here, as an integer in the next test.
  bus->publish(bus::topics::kEndpointRemoved, bj::value(bj::object{{"project_id", "p"}, {"service_id", "s"}, {"idx", 1.0}}));
  EXPECT_EQ(m.counters("p", "s", 0).bytesIn, 1u);
  EXPECT_EQ(m.counters("p", "s", 1).bytesIn, 3u);
  EXPECT_EQ(m.counters("p", "s", 2).requests, 0u);
  EXPECT_EQ(m.counters("p", "other", 2).bytesIn, 99u);
  // An index sent as a string is ignored, so endpoint 0 keeps its count.
  bus->publish(bus::topics::kEndpointRemoved, bj::value(bj::object{{"project_id", "p"}, {"service_id", "s"}, {"idx", "0"}}));
  EXPECT_EQ(m.counters("p", "s", 0).bytesIn, 1u);
}

// Counting goes through records each thread keeps: after a removal they
// must follow the renumbered table, not the indexes they were found under.
TEST_F(StatsTest, CountsAfterARemovalGoToTheRenumberedEndpoints) {
  auto count = [this](int idx, std::int64_t bytes) {
    // The new thread starts with no records, while the test's own thread carries its records
    // across the removal; both have to reach the same endpoint.
    std::thread([&] { m.record("p", "s", idx, 200, bytes, 0); }).join();
    m.record("p", "s", idx, 200, bytes, 0);
  };
  count(1, 1);
  count(2, 10);
  bus->publish(bus::topics::kEndpointRemoved, bj::value(bj::object{{"project_id", "p"}, {"service_id", "s"}, {"idx", 1}}));
  count(2, 100);
  count(1, 1000);
  // The old index 2 brought 20 bytes from two counts, and two more of 1000 follow. Records left
  // over from before the removal would have sent these to the removed endpoint.
  EXPECT_EQ(m.counters("p", "s", 1).bytesIn, 2020u);
  EXPECT_EQ(m.counters("p", "s", 1).requests, 4u);
  // Index 2 was vacated by the move, so it starts again from zero and holds only the two counts of
  // 100.
  EXPECT_EQ(m.counters("p", "s", 2).bytesIn, 200u);
  EXPECT_EQ(m.counters("p", "s", 2).requests, 2u);
}

TEST_F(StatsTest, ThreadsCountIntoOneRecord) {
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) m.record("p", "s", 0, 200, 1, 2);
    });
  // Joining first makes the relaxed increments of all threads visible to the reads below: 4 × 1000
  // requests and 8000 bytes out.
  for (auto& t : threads) t.join();
  auto got = m.counters("p", "s", 0);
  EXPECT_EQ(got.requests, std::uint64_t{kThreads * kEach});
  EXPECT_EQ(got.bytesOut, std::uint64_t{2 * kThreads * kEach});
}

}  // namespace
}  // namespace wendrift::modules::stats
