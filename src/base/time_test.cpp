/*
 * Pins the text forms of times and durations, and that parsing reverses formatting. Expected local
 * times depend on the zone, so those tests set TZ through a fixture; the rest use round trips or
 * UTC instants that hold in any zone.
 */
#include "base/time.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace wendrift {
namespace {

using namespace std::chrono;

// TZ belongs to the whole process, so TearDown removes it to keep one test's zone out of the next.
class TimeInZone : public ::testing::Test {
 protected:
  void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself; tzset makes the change take effect.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(TimeInZone, FormatsWithOffsetAndTrimmedFraction) {
  Time t = Time(seconds(1700000000)) + nanoseconds(120000000);
  useZone("UTC");
  EXPECT_EQ(formatRFC3339Nano(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(formatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatRFC3339Nano(Time(seconds(1700000000))), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatRFC3339Nano(Time(seconds(1700000000)) + nanoseconds(1)), "2023-11-14T22:13:20.000000001Z");
  // POSIX TZ strings count west as positive, so "IST-5:30" is east of UTC and prints as +05:30.
  useZone("IST-5:30");
  EXPECT_EQ(formatRFC3339(t), "2023-11-15T03:43:20+05:30");
  useZone("EST+5");
  EXPECT_EQ(formatRFC3339(t), "2023-11-14T17:13:20-05:00");
  EXPECT_EQ(formatClock(t), "17:13:20");
  EXPECT_EQ(formatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST(Time, ParsesWhatItWrites) {
  Time t = Time(seconds(1700000000)) + nanoseconds(123456789);
  EXPECT_EQ(parseRFC3339(formatRFC3339Nano(t)), t);
  EXPECT_EQ(parseRFC3339("2023-11-15T03:43:20+05:30"), Time(seconds(1700000000)));
  EXPECT_EQ(parseRFC3339("1970-01-01T00:00:00.5Z"), Time(milliseconds(500)));
  EXPECT_EQ(parseRFC3339("0001-01-01T00:00:00Z"), kZeroTime);
  // Each text breaks one rule, such as a missing zone, month 13, a point without digits or
  // trailing text.
  for (auto bad : {"", "2023-11-15", "2023-11-15T03:43:20", "2023-13-15T03:43:20Z", "2023-11-15T03:43:20.Z",
                   "2023-11-15T03:43:20+0530", "2023-11-15T03:43:20Zjunk"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

TEST(Time, DurationsAsGoWritesThem) {
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {{0ns, "0s"},           {1500ms, "1.5s"},     {12ms, "12ms"},     {1234us, "1.234ms"},
               {999ns, "999ns"},      {123s, "2m3s"},       {3601s, "1h0m1s"},  {-2s, "-2s"},
               {60s, "1m0s"},         {5us, "5µs"}};
  for (auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
  EXPECT_EQ(roundDuration(1234567ns, 1ms), 1ms);
  // An exact half, which must round away from zero.
  EXPECT_EQ(roundDuration(1500us, 1ms), 2ms);
}

}  // namespace
}  // namespace wendrift
