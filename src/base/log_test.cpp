/*
 * Logs into a MemorySink and checks the lines that arrive, as text, as JSON and with colour.
 */
#include "base/log.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace wendrift {
namespace {

using namespace std::chrono_literals;

TEST(Logger, TextLinesWithQuotedValues) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, {LogLevel::Info, false, false});
  // "a b" is quoted for its space, proxy is not, and 5001ms prints as 5.001s.
  log.with("module", "proxy").warn("slow RPC", {{"method", "a b"}, {"duration", 5001ms}, {"n", 3}});
  log.debug("hidden");
  // The first eight characters are the clock, which changes from run to run, so the comparison
  // starts after them.
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  // HH:MM:SS WRN msg k=v
  EXPECT_EQ(lines[0].substr(8), " WRN slow RPC module=proxy method=\"a b\" duration=5.001s n=3\n");
  EXPECT_EQ(lines[0][2], ':');
}

TEST(Logger, JsonRecords) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, {LogLevel::Debug, true, false});
  log.debug("client connected", {{"conn", 1ull}, {"ok", true}, {"path", "<x>"}});
  auto v = boost::json::parse(sink->lines().at(0));
  auto& o = v.as_object();
  // A Boost.JSON object keeps insertion order, so this list shows the order in which the members
  // were written.
  std::vector<std::string> keys;
  for (auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "conn", "ok", "path"}));
  EXPECT_EQ(o["level"], "DEBUG");
  EXPECT_EQ(o["conn"], 1);
  EXPECT_EQ(o["path"], "<x>");
}

TEST(Logger, ColourOnlyWhenAsked) {
  auto sink = std::make_shared<MemorySink>();
  Logger(sink, {LogLevel::Info, false, true}).error("boom");
  EXPECT_NE(sink->lines().at(0).find("\x1b[31mERR"), std::string::npos);
}

}  // namespace
}  // namespace wendrift
