/*
 * Checks the backoff's growth, cap and reset with fixed random draws, then its default generator,
 * and finally how target URLs become "host:port".
 */
#include "modules/tunnel/backoff/backoff.hpp"

#include <gtest/gtest.h>

#include "modules/tunnel/backoff/local_target.hpp"

namespace wendrift::tunnel {
namespace {

using std::chrono::seconds;

TEST(Backoff, DoublesWithinJitterAndStaysInBounds) {
  for (double r : {0.0, 0.5, 0.999999}) {
    Backoff b(seconds(1), seconds(60), 0.25, [r] { return r; });
    // Six calls give bases of 1s to 32s, all below the cap. At i = 0 a draw of 0 would give 0.75s,
    // which is raised to the 1s minimum.
    for (int i = 0; i < 6; ++i) {
      double base = 1e9 * (1 << i);
      auto d = static_cast<double>(b.next().count());
      EXPECT_GE(d, std::max(1e9, base * 0.75)) << i;
      EXPECT_LE(d, base * 1.25) << i;
    }
    // The next base would be 64s and is capped at 60s, so jitter can only take it down to 45s.
    for (int i = 0; i < 50; ++i) {
      auto d = b.next();
      EXPECT_GE(d, seconds(45));
      EXPECT_LE(d, seconds(60));
    }
    b.reset();
    auto first = b.next();
    EXPECT_GE(first, seconds(1));
    EXPECT_LE(first, std::chrono::milliseconds(1250));
  }
}

TEST(Backoff, HugeAttemptCountsStayCapped) {
  Backoff b(seconds(1), seconds(60), 0.25, [] { return 0.999999; });
  // By the end 2^attempt is infinite as a double, and the cap must still hold.
  for (int i = 0; i < 5000; ++i) b.next();
  EXPECT_EQ(b.next(), seconds(60));
}

TEST(Backoff, DefaultRandomStaysInRange) {
  Backoff b;
  auto d = b.next();
  EXPECT_GE(d, seconds(1));
  EXPECT_LE(d, std::chrono::milliseconds(1250));
}

TEST(LocalTarget, HostAndPortWithSchemeDefaults) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://localhost:3000", "localhost:3000"},
      {"https://app.test", "app.test:443"},
      {"HTTPS://app.test/x", "app.test:443"},
      {"tcp://db", "db:80"},
      {"http://[::1]:8080", "[::1]:8080"},
      {"not a url", "not a url"},
  };
  for (auto& c : cases) EXPECT_EQ(parseLocalTarget(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace wendrift::tunnel
