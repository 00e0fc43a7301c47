/*
 * Checks the forwarding lines and events as the user gets them. The first test joins local and
 * public entries into one list and compares it with the expected lines in order. The second sends
 * both output modes into one memory stream, so that what a mode leaves out shows as well as what
 * it prints.
 */
#include "cli/quick/forward.hpp"

#include <gtest/gtest.h>

namespace wendrift::cli::quick {
namespace {

std::vector<std::string> lines(const std::vector<ForwardEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.line());
  return out;
}

TEST(Forwarding, LinesInTheirOrderWithNonStandardPortsShown) {
  struct Case {
    std::string protocol;
    int httpsPort, httpPort;
    std::vector<std::string> want;
  } cases[] = {
      {"http",
       443,
       80,
       {"Forwarding https://a-b.local → localhost:3000", "Forwarding http://a-b.local → localhost:3000",
        "Forwarding https://pub.wendrift.test → localhost:3000"}},
      {"https",
       8443,
       8080,
       {"Forwarding https://a-b.local:8443 → localhost:3000", "Forwarding http://a-b.local:8080 → localhost:3000",
        "Forwarding https://pub.wendrift.test → localhost:3000"}},
      // The public address of a TCP tunnel is shown as the daemon reports it.
      {"tcp", 443, 80, {"Forwarding a-b.local → localhost:3000", "Forwarding pub.wendrift.test → localhost:3000"}},
  };
  for (const auto& c : cases) {
    auto entries = localForwards(c.protocol, "a-b.local", "localhost:3000", c.httpsPort, c.httpPort);
    // The public entry goes last, which gives three lines for http and https and two for tcp.
    entries.push_back(publicForward(c.protocol, "pub.wendrift.test", "localhost:3000"));
    EXPECT_EQ(lines(entries), c.want) << c.protocol;
  }
}

TEST(Forwarding, JsonModePrintsEventsAndTextModeNoStatus) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&buf, &size);
  output::Writer json(output::Mode::JSON, f);
  output::Writer text(output::Mode::Text, f);
  printForward(json, {"tcp", "x.test:4000", "localhost:22"}, f);
  printStatus(json, "url_pending", "Public URL pending");
  printForward(text, {"http", "a.local", "localhost:1"}, f);
  printStatus(text, "url_pending", "Public URL pending");
  // buf and size are only up to date after a flush or close, so the stream is closed before they
  // are read. The buffer is then the caller's to free.
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);

  // Only the time differs between runs; compare everything else.
  std::string first = out.substr(0, out.find('\n'));
  EXPECT_TRUE(first.starts_with(R"({"event":"forwarding","time":")")) << first;
  EXPECT_NE(first.find(R"(","scheme":"tcp","url":"x.test:4000","target":"localhost:22"})"), std::string::npos) << first;
  EXPECT_NE(out.find(R"(","status":"url_pending","message":"Public URL pending"})"), std::string::npos) << out;
  // The text line directly follows the last JSON event and ends the output, so the text-mode
  // status added nothing.
  EXPECT_TRUE(out.ends_with("}\nForwarding http://a.local → localhost:1\n")) << out;
}

}  // namespace
}  // namespace wendrift::cli::quick
