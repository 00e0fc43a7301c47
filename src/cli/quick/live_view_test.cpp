/*
 * Runs the two views against a fake daemon on a socket path and checks what they print. A test
 * sets the daemon's requests, responses or TCP counts, calls update once per tick and takes the
 * output printed since the last look. Inspector serves those settings and records the calls it
 * gets, while Captured holds the two output streams. The fixture ties them to one path, so a
 * daemon can be stopped and another started under the same client.
 */
#include "cli/quick/live_view.hpp"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/daemon/fake_daemon.hpp"
#include "support/raw_client.hpp"

namespace wendrift::cli::quick {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using fakes::FakeDaemon;

constexpr const char* kId = "_quick_http_3000_0a0b0c0d";

// A daemon whose inspector and TCP counts the test sets.
class Inspector {
 public:
  explicit Inspector(const std::string& path)
      : fake_(path, [this](const std::shared_ptr<FakeDaemon::Conn>& c, const bj::object& req, const std::string& id) {
          // The test's setters change the same members while the daemon is serving, so both sides
          // take this lock.
          std::lock_guard lock(mu_);
          std::string m(req.at("method").as_string());
          // Recorded before the failure check, so methods() also lists calls that were answered
          // with an error.
          methods_.push_back(m);
          if (failNext_ > 0) {
            --failNext_;
            return c->replyError(id, -32603, "busy");
          }
          if (m == "request-inspector.get-requests") return c->reply(id, bj::serialize(requests_));
          if (m == "request-inspector.get-responses") return c->reply(id, bj::serialize(responses_));
          if (m == "tunnel.tcp-stats") return c->reply(id, tcpStats_);
          // Other calls, such as quick.register or request-inspector.enable, simply succeed.
          c->reply(id, R"({"status":"ok"})");
        }) {}

  // Newest first, as the daemon lists them; second i of the minute.
  void addRequest(const std::string& id, const std::string& project, const std::string& path, int second) {
    std::lock_guard lock(mu_);
    requests_.insert(requests_.begin(), bj::object{{"id", id},
                                                    {"project_id", project},
                                                    {"method", "GET"},
                                                    {"path", path},
                                                    {"timestamp", fmt::format("2026-12-16T07:05:{:02}Z", second)}});
  }
  void addResponse(const std::string& requestId, int status) {
    std::lock_guard lock(mu_);
    responses_.insert(responses_.begin(), bj::object{{"request_id", requestId},
                                                      {"status_code", status},
                                                      {"duration", 1500000},
                                                      {"body_bytes", 42}});
  }
  void setTcpStats(std::string raw) {
    std::lock_guard lock(mu_);
    tcpStats_ = std::move(raw);
  }
  void failNext(int calls) {
    std::lock_guard lock(mu_);
    failNext_ = calls;
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }

 private:
  std::mutex mu_;
  bj::array requests_, responses_;
  std::string tcpStats_ = "[]";
  int failNext_ = 0;
  std::vector<std::string> methods_;
  // Must stay the last member: its handler uses the others, so they have to exist before it starts
  // and outlive it.
  FakeDaemon fake_;
};

// Everything a view printed, on its two streams.
class Captured {
 public:
  // Relies on the buffer members being declared above the streams: their null defaults are set
  // first, and open_memstream may then fill them.
  Captured() : out_(open_memstream(&outBuf_, &outSize_)), err_(open_memstream(&errBuf_, &errSize_)) {}
  ~Captured() {
    std::fclose(out_);
    std::fclose(err_);
    std::free(outBuf_);
    std::free(errBuf_);
  }
  std::FILE* out() { return out_; }
  std::FILE* err() { return err_; }
  std::string takeOut() { return take(out_, outBuf_, outSize_); }
  std::string takeErr() { return take(err_, errBuf_, errSize_); }

 private:
  // Hands over the text since the last take. The first flush brings buf and size up to date; the
  // rewind and second flush set the size back to zero, so a take with nothing printed in between
  // gives an empty string.
  static std::string take(std::FILE* f, char*& buf, size_t& size) {
    std::fflush(f);
    std::string s(buf, size);
    std::rewind(f);
    std::fflush(f);
    return s;
  }
  char *outBuf_ = nullptr, *errBuf_ = nullptr;
  size_t outSize_ = 0, errSize_ = 0;
  std::FILE* out_;
  std::FILE* err_;
};

class LiveViewTest : public ::testing::Test {
 protected:
  // The views print local clock times, so the zone is fixed for the expected text to hold on
  // machines in other zones.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  testing::TempDir dir;
  std::string path = dir.file("daemon.sock");
  // A pointer, so that a test can destroy the daemon and start a new one on the same path.
  std::unique_ptr<Inspector> daemon = std::make_unique<Inspector>(path);
  Captured cap;
  output::Writer text{output::Mode::Text, cap.out()};
  output::Writer json{output::Mode::JSON, cap.out()};
  ViewOutput viewOut(const output::Writer& w, int width = 0) {
    return ViewOutput{w, cap.out(), cap.err(), [width] { return width; }};
  }
  std::unique_ptr<client::Client> client() {
    client::ClientOptions o;
    o.callTimeout = 2s;
    o.dialTimeout = 500ms;
    return client::Client::dial(path, o);
  }
};

TEST_F(LiveViewTest, InteractiveShowsTheTenNewestRowsOfTheProjectCutToTheWidth) {
  for (int i = 1; i <= 12; ++i) {
    daemon->addRequest("r" + std::to_string(i), kId, "/item/" + std::to_string(i) + "?page=long-query-text", i);
    if (i != 12) daemon->addResponse("r" + std::to_string(i), i == 11 ? 404 : 200);
  }
  // The newest request of all, but of another project: it must not take one of the ten rows.
  daemon->addRequest("other", "_quick_http_4000_ffffffff", "/elsewhere", 13);
  auto c = client();
  RequestView view({"Forwarding https://a-b.local → localhost:3000"}, true, viewOut(text, 40));
  ASSERT_TRUE(view.update(*c, kId));
  // Width 40 leaves 39 characters: 21 before the path and 18 of it, as in "/item/12?page=long".
  // The rows run from 12 down to 3, and 12 has no response yet.
  EXPECT_EQ(cap.takeOut(),
            "\033[H\033[J"
            "Forwarding https://a-b.local → localhost:3000\n"
            "\n"
            "Requests (Ctrl+C to stop):\n"
            "\n"
            "07:05:12    GET ...  /item/12?page=long\n"
            "07:05:11    GET 404  /item/11?page=long\n"
            "07:05:10    GET 200  /item/10?page=long\n"
            "07:05:09    GET 200  /item/9?page=long-\n"
            "07:05:08    GET 200  /item/8?page=long-\n"
            "07:05:07    GET 200  /item/7?page=long-\n"
            "07:05:06    GET 200  /item/6?page=long-\n"
            "07:05:05    GET 200  /item/5?page=long-\n"
            "07:05:04    GET 200  /item/4?page=long-\n"
            "07:05:03    GET 200  /item/3?page=long-\n");
}

TEST_F(LiveViewTest, StreamedRequestsArePrintedOnceOldestFirstWhenFinished) {
  auto c = client();
  RequestView view({}, false, viewOut(text));
  daemon->addRequest("a", kId, "/a", 1);
  daemon->addResponse("a", 200);
  daemon->addRequest("b", kId, "/b?x=1", 2);  // still waiting for its target
  daemon->addRequest("c", "someone-else", "/c", 3);
  daemon->addResponse("c", 200);
  ASSERT_TRUE(view.update(*c, kId));
  EXPECT_EQ(cap.takeOut(), "07:05:01    GET 200  /a\n");
  // "/a" is already printed and "/b" still unanswered, so this tick has nothing new.
  ASSERT_TRUE(view.update(*c, kId));
  EXPECT_EQ(cap.takeOut(), "");
  daemon->addResponse("b", 502);
  daemon->addRequest("d", kId, "/d", 4);
  daemon->addResponse("d", 201);
  // "/b" and "/d" finish in the same tick and come out in the order of their requests; the second
  // update adds nothing.
  ASSERT_TRUE(view.update(*c, kId));
  ASSERT_TRUE(view.update(*c, kId));
  EXPECT_EQ(cap.takeOut(), "07:05:02    GET 502  /b?x=1\n07:05:04    GET 201  /d\n");

  // Past twice the row count the seen set is pruned, never reprinted.
  for (int i = 0; i < 25; ++i) {
    daemon->addRequest("n" + std::to_string(i), kId, "/n", 5);
    daemon->addResponse("n" + std::to_string(i), 200);
  }
  // With a, b and d that makes 28 ids, above the limit of 20. All are still listed, so pruning
  // drops none and the second update prints nothing: 25 lines, not 50.
  ASSERT_TRUE(view.update(*c, kId));
  ASSERT_TRUE(view.update(*c, kId));
  auto out = cap.takeOut();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 25) << out;
}

TEST_F(LiveViewTest, JsonRequestEventsCarryStatusDurationAndSize) {
  auto c = client();
  RequestView view({"ignored in JSON"}, false, viewOut(json));
  daemon->addRequest("a", kId, "/api?q=1", 9);
  daemon->addResponse("a", 200);
  ASSERT_TRUE(view.update(*c, kId));
  // The duration of 1,500,000 ns is cut to 1 ms, and the header does not appear.
  EXPECT_EQ(cap.takeOut(),
            R"({"event":"request","time":"2026-12-16T07:05:09Z","method":"GET","status":200,"path":"/api?q=1",)"
            R"("duration_ms":1,"response_bytes":42})"
            "\n");
}

TEST_F(LiveViewTest, ConnectionCountsSumTheProjectsRows) {
  auto c = client();
  // Only the first row belongs to the project, so the sums are 1 and 4, not 6 and 13.
  daemon->setTcpStats(std::string(R"([{"tunnel_url":"a:1","project_id":")") + kId +
                     R"(","active":1,"total":4},{"tunnel_url":"b:2","project_id":"other","active":5,"total":9}])");
  ConnectionView streamed({}, false, viewOut(text));
  ASSERT_TRUE(streamed.update(*c, kId));
  ASSERT_TRUE(streamed.update(*c, kId));
  EXPECT_EQ(cap.takeOut(), "  Active: 1    Total: 4\n  Active: 1    Total: 4\n");

  ConnectionView interactive({"Forwarding a-b.local → localhost:22"}, true, viewOut(text));
  ASSERT_TRUE(interactive.update(*c, kId));
  EXPECT_EQ(cap.takeOut(),
            "\033[H\033[JForwarding a-b.local → localhost:22\n\nConnections (Ctrl+C to stop):\n\n"
            "  Active: 1    Total: 4\n");

  // JSON: the first tick and then only changes.
  ConnectionView events({}, false, viewOut(json));
  ASSERT_TRUE(events.update(*c, kId));
  ASSERT_TRUE(events.update(*c, kId));
  // No rows sum to 0 and 0, which differs from 1 and 4 and so makes the second event; the four
  // ticks give two lines.
  daemon->setTcpStats("[]");
  ASSERT_TRUE(events.update(*c, kId));
  ASSERT_TRUE(events.update(*c, kId));
  auto out = cap.takeOut();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find(R"(","active":1,"total":4})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(","active":0,"total":0})"), std::string::npos) << out;
}

TEST_F(LiveViewTest, FailedCallReconnectsRelinksAndEnablesCapture) {
  auto c = client();
  int relinks = 0;
  RequestView view({}, false, viewOut(text), [&](client::Client& nc) {
    ++relinks;
    nc.call("quick.register");
    return true;
  });
  // One error reply is enough: update treats a call that throws as a lost link, even with the
  // daemon still running.
  daemon->failNext(1);
  EXPECT_TRUE(view.update(*c, kId));
  EXPECT_EQ(cap.takeErr(), "Reconnected to daemon\n");
  EXPECT_EQ(relinks, 1);
  // The failed call comes first. The project is registered again before capture is enabled, and
  // then the same call is repeated.
  EXPECT_EQ(daemon->methods(),
            (std::vector<std::string>{"request-inspector.get-requests", "quick.register", "request-inspector.enable",
                                      "request-inspector.get-requests", "request-inspector.get-responses"}));

  // A relink that fails ends the view at once.
  RequestView dead({}, false, viewOut(text), [](client::Client&) { return false; });
  daemon->failNext(1);
  // False after one failure: the limit of three counts failed reconnects, and this reconnect
  // worked.
  EXPECT_FALSE(dead.update(*c, kId));
}

TEST_F(LiveViewTest, ThirdFailedReconnectInARowLosesTheLink) {
  auto c = client();
  ConnectionView view({}, false, viewOut(text));
  daemon.reset();
  EXPECT_TRUE(view.update(*c, kId));
  EXPECT_TRUE(view.update(*c, kId));
  // Back before the third tick: the count starts again.
  daemon = std::make_unique<Inspector>(path);
  // The old connection is dead, so the call fails once more, but the reconnect succeeds, clears
  // the count and the view draws in the same update.
  EXPECT_TRUE(view.update(*c, kId));
  EXPECT_EQ(cap.takeErr(), "Reconnected to daemon\n");
  EXPECT_EQ(cap.takeOut(), "  Active: 0    Total: 0\n");

  daemon.reset();
  // Had the count not been cleared, this third failed reconnect overall would already end the
  // view.
  EXPECT_TRUE(view.update(*c, kId));
  EXPECT_TRUE(view.update(*c, kId));
  EXPECT_FALSE(view.update(*c, kId));
  EXPECT_EQ(cap.takeOut(), "");
}

}  // namespace
}  // namespace wendrift::cli::quick
