/*
 * Checks how surface names are parsed, put into the User-Agent and remembered by project. The
 * remember tests run on a clock that the fixture owns, so entries age only when a test adds to
 * now. Clock, table and build strings are process-wide, so each test sets what it relies on.
 */
#include "surface/surface.hpp"

#include <gtest/gtest.h>

namespace wendrift::surface {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(Surface, ParseAcceptsOnlyTheThreeClientNames) {
  for (auto ok : {"app", "cli", "mcp"}) EXPECT_EQ(parse(ok), ok);
  for (auto bad : {"App", "CLI", "", "daemon", "unknown", " cli"}) EXPECT_FALSE(parse(bad)) << bad;
}

TEST(Surface, UserAgentNamesTheContextsSurface) {
  setBuild("1.3.1", "standalone");
  EXPECT_EQ(userAgent(Context()), "wendrift-daemon/1.3.1 (standalone; linux) via/daemon");
  EXPECT_EQ(userAgent(withSurface(Context(), kUnknown)), "wendrift-daemon/1.3.1 (standalone; linux) via/unknown");
  // The surface comes from one context and the cancellation from another: cancelling base must end
  // the carried one.
  auto [base, cancel] = Context::withCancel(Context());
  Context carried = carry(base, withSurface(Context(), kCLI));
  EXPECT_EQ(fromContext(carried), "cli");
  cancel();
  EXPECT_TRUE(carried.done());
}

class RememberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setClockForTest([this] { return now; });
  }
  // The installed clock captures this, so it has to be replaced before the fixture is destroyed.
  void TearDown() override { setClockForTest(nullptr); }
  Clock::time_point now = Clock::time_point(1000000s);
};

TEST_F(RememberTest, RecallOnceWithinFiveMinutes) {
  remember("p", kCLI);
  remember("p", kMCP);  // the later wins
  EXPECT_EQ(recall("p"), "mcp");
  EXPECT_EQ(recall("p"), "daemon");

  remember("q", kApp);
  now += 300s;
  EXPECT_EQ(recall("q"), "app");  // exactly five minutes still counts
  remember("r", kApp);
  now += 301s;
  EXPECT_EQ(recall("r"), "daemon");
  EXPECT_EQ(recall("r"), "daemon");
}

TEST_F(RememberTest, TableIsBoundedByEvictingTheOldest) {
  for (int i = 0; i < 256; ++i) {
    remember("p" + std::to_string(i), kCLI);
    // Distinct times make p0 the oldest. All the steps together come to 256 ms, far below five
    // minutes, so p0 is lost to eviction and not to age.
    now += 1ms;
  }
  remember("new", kMCP);
  EXPECT_EQ(recall("p0"), "daemon");
  EXPECT_EQ(recall("p1"), "cli");
  EXPECT_EQ(recall("new"), "mcp");
}

}  // namespace
}  // namespace wendrift::surface
