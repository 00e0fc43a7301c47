/*
 * Pins the exact bytes that Writer and the free error function emit, in JSON and text mode. Two
 * helpers run a callback against a stream and return what arrived: one backs the stream with
 * memory, the other with a pseudo-terminal, so the same kind of call is seen with and without
 * colour. The colour test changes NO_COLOR and TERM for the whole process.
 */
#include "output/writer.hpp"

#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace wendrift::output {
namespace {

std::string capture(const std::function<void(std::FILE*)>& f) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* mem = open_memstream(&buf, &len);
  f(mem);
  // open_memstream sets buf and len only on a flush or close, so the stream is closed before they
  // are read.
  std::fclose(mem);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST(Writer, JsonIsReindentedInReceivedOrderAndEscaped) {
  // The number stays 1.50 and "status" stays ahead of "b", so the text keeps its number spelling
  // and key order.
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

TEST(Writer, KeyValueAlignsValuesAfterTheLongestKey) {
  EXPECT_EQ(capture([](std::FILE* f) {
              // The longest key, Endpoints, has 9 characters; with a colon and two spaces, values
              // start after 12. An empty value still gets its padding.
              Writer(Mode::Text, f).keyValue({{"Project", "d\xc3\xa9mo"}, {"Endpoints", "2"}, {"Id", ""}});
            }),
            "Project:    d\xc3\xa9mo\nEndpoints:  2\nId:         \n");
}

// What a stream's own terminal shows, read back from the other end of a pty.
std::string onTerminal(const std::function<void(std::FILE*)>& f) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "<no pty>";
  std::FILE* tty = ::fdopen(slave, "w");
  f(tty);
  // Closing flushes the stdio buffer and shuts the slave end, so the loop below drains what was
  // written and then ends when read fails. Nothing reads while f runs, so its output has to fit in
  // the terminal's buffer.
  std::fclose(tty);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(master);
  return out;
}

TEST(Writer, ColourOnlyOnATerminalThatWantsIt) {
  // An empty NO_COLOR acts like an unset one, and an unset TERM still gets colour.
  struct Case {
    const char* noColor;  // nullptr: unset
    const char* term;
    bool coloured;
  } cases[] = {
      {nullptr, "xterm", true}, {"", "xterm", true}, {nullptr, nullptr, true}, {"1", "xterm", false}, {nullptr, "dumb", false},
  };
  for (const auto& c : cases) {
    c.noColor ? ::setenv("NO_COLOR", c.noColor, 1) : ::unsetenv("NO_COLOR");
    c.term ? ::setenv("TERM", c.term, 1) : ::unsetenv("TERM");
    std::string shown = onTerminal([](std::FILE* f) {
      Writer(Mode::Text, f).success("ok");
      Writer(Mode::Text, f).header("Title");
      error("boom", f);
    });
    // The terminal's output processing turns each newline into a carriage return and newline.
    EXPECT_EQ(shown, c.coloured ? "\x1b[32mok\x1b[0m\r\n\x1b[1mTitle\x1b[0m\r\n\x1b[31merror: boom\x1b[0m\r\n"
                                : "ok\r\nTitle\r\nerror: boom\r\n")
        << (c.noColor ? c.noColor : "(unset)") << " " << (c.term ? c.term : "(unset)");
  }
  ::unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace wendrift::output
