#include "output/writer.hpp"

#include <cstdio>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace wendrift::output {
namespace {

std::string capture(const std::function<void(std::FILE*)>& f) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* mem = open_memstream(&buf, &len);
  f(mem);
  std::fclose(mem);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST(Writer, JsonIsReindentedInReceivedOrderAndEscaped) {
  EXPECT_EQ(capture([](std::FILE* f) { Writer(Mode::JSON, f).json(R"({"status":"stopping","b":[1.50],"h":"<&>"})"); }),
            "{\n  \"status\": \"stopping\",\n  \"b\": [\n    1.50\n  ],\n  \"h\": \"\\u003c\\u0026\\u003e\"\n}\n");
  EXPECT_EQ(capture([](std::FILE* f) { Writer(Mode::JSON, f).json("not json"); }), "\n");
  EXPECT_EQ(capture([](std::FILE* f) { Writer(Mode::JSON, f).jsonLine(boost::json::value{{"a", 1}}); }), "{\"a\":1}\n");
}

TEST(Writer, PlainTextWithoutATerminal) {
  // Tests never run on a terminal: no escape sequences anywhere.
  EXPECT_EQ(capture([](std::FILE* f) {
              Writer(Mode::Text, f).keyValue({{"Status", "running"}, {"Version", "1.3.1"}});
            }),
            "Status:   running\nVersion:  1.3.1\n");
  EXPECT_EQ(capture([](std::FILE* f) { Writer(Mode::Text, f).success("Daemon stopping"); }), "Daemon stopping\n");
  EXPECT_EQ(capture([](std::FILE* f) { error("boom", f); }), "error: boom\n");
}

}  // namespace
}  // namespace wendrift::output
