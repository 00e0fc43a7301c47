// `wendrift http <port>` against the real daemon, the fake backend and the
// fake edge: the public URL, traffic in the live view, and what Ctrl+C
// leaves behind.

#include <regex>

#include "e2e/tunnel_fixture.hpp"
#include "support/terminal.hpp"

namespace wendrift::e2e {
namespace {

// Adds what the quick-tunnel tests look at around a run of the real binary: the project files
// whose names start with _quick_, and the public host the command printed. The tests run the
// command until it has exited, by a signal or by its own error, and then expect the list of such
// files to be empty.
class QuickE2E : public TunnelE2E {
 protected:
  // Reads the directory anew on each call, so the result is the state of that moment. The order of
  // directory_iterator is unspecified, which is why callers compare only the size or emptiness.
  std::vector<std::string> quickFiles() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(projects))
      if (e.path().filename().string().starts_with("_quick_")) out.push_back(e.path().filename().string());
    return out;
  }
  std::string targetPort() const { return std::to_string(target_->port()); }
  // The public host of the first "Forwarding https://<host> → …" line naming one.
  static std::string publicHost(const std::string& text) {
    // The space after the host belongs to the pattern: a host followed by a port or a path does
    // not match, and neither do the .local lines.
    static const std::regex line(R"(Forwarding https://([a-z0-9.-]+\.wendrift\.test) )");
    std::smatch m;
    return std::regex_search(text, m, line) ? m[1].str() : "";
  }
};

TEST_F(QuickE2E, LiveViewShowsVisitorsAndCtrlCRestoresTheTerminal) {
  testing::Terminal term(home.path(), env);
  // exec turns the shell running this line into the binary, so the key press and the exit status
  // concern the binary itself.
  auto w = term.run(std::string("exec '") + WENDRIFT_BIN + "' http " + targetPort() + " --host 127.0.0.1");
  ASSERT_TRUE(term.waitFor(w, ".wendrift.test → 127.0.0.1:" + targetPort(), kSlow)) << term.screen(w);
  auto screen = term.screen(w);
  EXPECT_TRUE(term.alternateScreen(w));
  // The local lines name the proxy ports, which are not the standard ones.
  EXPECT_NE(screen.find(".local:" + std::to_string(proxyHttpsPort) + " → 127.0.0.1:" + targetPort()), std::string::npos)
      << screen;
  EXPECT_NE(screen.find(".local:" + std::to_string(proxyHttpPort) + " → 127.0.0.1:" + targetPort()), std::string::npos)
      << screen;
  const std::string host = publicHost(screen);
  ASSERT_FALSE(host.empty()) << screen;
  // One file while the tunnel is up gives meaning to the empty list expected after Ctrl+C.
  ASSERT_EQ(quickFiles().size(), 1u);

  auto answer = visit(host, "/hello?from=edge");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(term.waitFor(w, "GET 200  /hello?from=edge", 20s)) << term.screen(w);

  term.press(w, "C-c");
  // The status is taken first, because the restored screen, the closing message and the removed
  // file are settled only once the command has ended.
  EXPECT_EQ(term.exitStatus(w), 0) << term.screen(w);
  EXPECT_FALSE(term.alternateScreen(w));
  EXPECT_NE(term.screen(w).find("Shutting down..."), std::string::npos) << term.screen(w);
  EXPECT_TRUE(quickFiles().empty());
  // The daemon let go of the public URL.
  EXPECT_TRUE(eventually([&] { return deletedUrls().count(host) == 1; }, kSlow));
}

TEST_F(QuickE2E, JsonModePrintsOnlyJsonLinesOnStandardOutput) {
  Process quick({WENDRIFT_BIN, "--json", "http", targetPort(), "--host", "127.0.0.1"}, env, home.path());
  std::string host;
  // Searches the whole output again on every poll, since an event may arrive in pieces. The
  // .wendrift.test suffix tells the public URL from the local ones, and host is set only on a
  // match.
  auto publicEvent = [&] {
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string, hence the re delimiter.
    static const std::regex url(R"re("scheme":"https","url":"([a-z0-9.-]+\.wendrift\.test)")re");
    std::smatch m;
    auto out = quick.out();
    if (!std::regex_search(out, m, url)) return false;
    host = m[1].str();
    return true;
  };
  ASSERT_TRUE(eventually(publicEvent, kSlow)) << quick.out() << quick.err();
  auto answer = visit(host, "/json");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // Without this wait the signal could end the command before the request event is written, and
  // the list of events below would come up short.
  ASSERT_TRUE(eventually([&] { return quick.out().find(R"("event":"request")") != std::string::npos; }, 20s))
      << quick.out();
  quick.signal(SIGINT);
  ASSERT_EQ(quick.wait(20s), 0) << quick.err();

  std::istringstream lines(quick.out());
  std::vector<std::string> events;
  for (std::string line; std::getline(lines, line);) {
    // With an error code a malformed line fails the assertion and is shown, where the other
    // overload would throw.
    boost::system::error_code ec;
    auto v = bj::parse(line, ec);
    ASSERT_TRUE(!ec && v.is_object()) << line;
    events.push_back(std::string(v.at("event").as_string()));
  }
  // The exact list also proves that the shutdown adds nothing to standard output.
  EXPECT_EQ(events, (std::vector<std::string>{"forwarding", "forwarding", "forwarding", "request"}));
  auto err = quick.err();
  EXPECT_TRUE(err.starts_with("Connecting tunnel to http://127.0.0.1:" + targetPort() + "...\n")) << err;
  EXPECT_NE(err.find("\nRequests (Ctrl+C to stop):\n"), std::string::npos) << err;
  EXPECT_TRUE(quickFiles().empty());
}

TEST_F(QuickE2E, FatalTunnelErrorEndsTheCommandAndRemovesTheProject) {
  // Must be set before the command starts, so that its first registration is already refused. No
  // signal is sent here: the command has to end by itself.
  refuseRegistrations_ = true;
  auto r = testing::runToEnd({WENDRIFT_BIN, "http", targetPort()}, env, home.path(), kSlow);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nError: Tunnel limit reached\n")) << r.err;
  // Only the local lines: no public URL came.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_TRUE(quickFiles().empty());
}

// A tunnel that keeps failing and retrying is not connected: after the wait
// the command says so, with the endpoint's last error, and stays live.
TEST_F(QuickE2E, UrlStillPendingAfterTheWaitShowsTheLastError) {
  // Set before the start so that the first attempt meets the 500 too. Unlike the refusal in the
  // test above, this error must not end the command.
  backend_.on("POST", "/api/v1/tunnel", Answer::json(500, R"({"message":"registry offline"})"));
  Process quick({WENDRIFT_BIN, "--json", "http", targetPort()}, env, home.path());
  ASSERT_TRUE(eventually([&] { return quick.out().find(R"("event":"status")") != std::string::npos; }, kSlow))
      << quick.out() << quick.err();
  EXPECT_NE(quick.out().find(R"("status":"url_pending","message":"Public URL pending"})"), std::string::npos)
      << quick.out();
  auto err = quick.err();
  EXPECT_NE(err.find("\nPublic URL pending: the tunnel is not connected yet\nLast error: "), std::string::npos) << err;
  EXPECT_NE(err.find("registry offline"), std::string::npos) << err;
  EXPECT_EQ(err.find("Tunnel connected"), std::string::npos) << err;
  // A wait of zero only polls: no status yet means the process still runs. An exit with status 0
  // would fail here too, as the result would then hold a value.
  EXPECT_FALSE(quick.wait(0ms));

  quick.signal(SIGTERM);
  ASSERT_EQ(quick.wait(20s), 0) << quick.err();
  EXPECT_TRUE(quickFiles().empty());
}

}  // namespace
}  // namespace wendrift::e2e
