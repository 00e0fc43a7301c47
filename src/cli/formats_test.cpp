/*
 * Pins the exact output of the format functions, including the values where a unit or a cut
 * changes. Ages are measured against a fixed now, so the results do not depend on the clock.
 */
#include "cli/formats.hpp"

#include <gtest/gtest.h>

namespace wendrift::cli {
namespace {

using namespace std::chrono_literals;

TEST(Formats, ByteSizes) {
  // 1536 is 1.5 KB and 2560 is 2.5 KB; both print as 2 KB, because printf rounds halves to even.
  // The 5 << 40 case shows that MB is the largest unit.
  struct Case {
    std::int64_t n;
    std::string want;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},       {1024, "1 KB"},      {1536, "2 KB"},
               {2560, "2 KB"},      {1048575, "1024 KB"},   {1048576, "1.0 MB"}, {1572864, "1.5 MB"},
               {-5, "-5 B"},        {int64_t(5) << 40, "5242880.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(Formats, ClockTimesAndUptimes) {
  EXPECT_EQ(shortTime("2024-05-01T13:04:05+02:00"), "13:04:05");
  EXPECT_EQ(shortTime("2024-05-01T23:59:59.123456Z"), "23:59:59");
  // The third text is 19 characters long, so it is the failed parse, not the length, that keeps it
  // whole.
  for (std::string other : {"", "13:04:05", "2024-05-01 13:04:05", "yesterday"}) EXPECT_EQ(shortTime(other), other);

  struct Case {
    std::int64_t s;
    std::string want;
  } cases[] = {{0, "0s"},       {45, "45s"},         {60, "1m0s"},          {3599, "59m59s"},
               {3600, "1h0m0s"}, {3725, "1h2m5s"}, {93787, "26h3m7s"}, {360000, "100h0m0s"}};
  for (const auto& c : cases) EXPECT_EQ(uptimeText(c.s), c.want) << c.s;
}

TEST(Formats, Ages) {
  Time now = *parseRFC3339("2026-01-02T12:00:00Z");
  auto ago = [&](std::chrono::seconds d) { return relTime(formatRFC3339(now - d), now); };
  EXPECT_EQ(ago(0s), "just now");
  EXPECT_EQ(ago(59s), "just now");
  EXPECT_EQ(ago(-3600s), "just now");
  EXPECT_EQ(ago(60s), "1m ago");
  EXPECT_EQ(ago(59min + 59s), "59m ago");
  EXPECT_EQ(ago(1h), "1h ago");
  EXPECT_EQ(ago(23h + 59min), "23h ago");
  EXPECT_EQ(ago(47h), "1d ago");
  // 13:00 at +02:00 is 11:00 UTC, one hour before now, so the offset has to be applied.
  EXPECT_EQ(relTime("2026-01-02T13:00:00+02:00", now), "1h ago");
  EXPECT_EQ(relTime("", now), "-");
  EXPECT_EQ(relTime("last week", now), "last week");
}

TEST(Formats, OneLine) {
  std::string sixty(60, 'x'), sixtyOne(61, 'y'), accents;
  // Each é takes two bytes in UTF-8, so 60 of them are 120 bytes and 59 * 2 below is the byte
  // offset after the 59th.
  for (int i = 0; i < 60; ++i) accents += "é";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  a\tb\n\nc  ", "a b c"},
      {sixty, sixty},
      {sixtyOne, std::string(59, 'y') + "…"},
      {accents, accents},  // code points, not bytes
      {accents + "é", accents.substr(0, 59 * 2) + "…"},
      {"a\xc2\xa0\xe3\x80\x80" "b", "a b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.in, 60), c.want) << c.in;
}

}  // namespace
}  // namespace wendrift::cli
