/*
 * Runs the client against a fake daemon on a socket in a temporary directory. The handler each
 * test gives the fake decides what goes back for a request and when, so late, reordered, missing
 * and malformed answers can be scripted. Failure cases share one form: make the call, report a
 * failure if it returns, and compare the text of the error it throws.
 */
#include "client/client.hpp"

#include <future>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "fakes/daemon/fake_daemon.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::client {
namespace {

using namespace std::chrono_literals;
using fakes::FakeDaemon;
using Conn = std::shared_ptr<FakeDaemon::Conn>;

std::string method(const boost::json::object& req) { return std::string(req.at("method").as_string()); }

class ClientTest : public ::testing::Test {
 protected:
  // Declared before path, whose initializer uses it; members are set up in declaration order.
  testing::TempDir dir;
  std::string path = dir.file("daemon.sock");
  // Cuts the 20-second call time-out down, so a call that gets no answer ends the test quickly.
  ClientOptions quick() {
    ClientOptions o;
    o.callTimeout = 300ms;
    return o;
  }
};

TEST_F(ClientTest, IdsCountFromOneAcrossReconnectsAndParamsAreOptional) {
  // 1.50 shows that the result bytes are handed over untouched; a parsed and rewritten number
  // would lose its last zero.
  FakeDaemon fake(path, [](const Conn& c, const boost::json::object&, const std::string& id) { c->reply(id, "{\"ok\":1.50}"); });
  auto c = Client::dial(path);
  EXPECT_EQ(c->call("a.b"), "{\"ok\":1.50}");
  c->call("a.c", R"({ "x" : [1, 2] })");
  c->reconnect();
  c->call("a.d");
  auto lines = fake.receivedLines();
  ASSERT_EQ(lines.size(), 3u);
  // Whole lines are compared, which also fixes the member order and shows that absent params leave
  // no "params" member. The blanks in the second call's params are gone because the client
  // compacts them.
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":1,"method":"a.b"})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"method":"a.c","params":{"x":[1,2]}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"method":"a.d"})");
}

TEST_F(ClientTest, OutOfOrderAnswersAndInterleavedNotificationsReachTheirCallers) {
  std::mutex mu;
  // Requests wait here until two have come in. The second is then answered first, with two
  // notifications before the first one's answer; the second notification has no params and reaches
  // handlers as an empty string.
  std::vector<std::pair<Conn, std::string>> held;
  FakeDaemon fake(path, [&](const Conn& c, const boost::json::object& req, const std::string& id) {
    std::lock_guard lock(mu);
    held.emplace_back(c, id);
    if (held.size() == 2) {
      held[1].first->reply(held[1].second, "\"second\"");
      c->notify("tunnel.state-changed", R"({"n":1})");
      c->notify("tunnel.state-changed");
      held[0].first->reply(held[0].second, "\"first\"");
    }
  });
  auto c = Client::dial(path);
  std::vector<std::string> seen;
  std::mutex seenMu;
  auto unsub1 = c->onNotification("tunnel.state-changed", [&](const std::string& p) {
    std::lock_guard lock(seenMu);
    seen.push_back("1:" + p);
  });
  c->onNotification("tunnel.state-changed", [&](const std::string& p) {
    std::lock_guard lock(seenMu);
    seen.push_back("2:" + p);
  });
  // Runs on its own thread because call blocks. Waiting for the line to arrive makes x.first the
  // first entry in held.
  auto first = std::async(std::launch::async, [&] { return c->call("x.first"); });
  while (fake.receivedLines().size() < 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c->call("x.second"), "\"second\"");
  EXPECT_EQ(first.get(), "\"first\"");
  {
    std::lock_guard lock(seenMu);
    // No waiting is needed: the notifications were sent before the answer to x.first, and the
    // reader handles lines in order, so the handlers have finished once first.get() returns. Per
    // notification, handlers run in registration order.
    EXPECT_EQ(seen, (std::vector<std::string>{"1:{\"n\":1}", "2:{\"n\":1}", "1:", "2:"}));
    seen.clear();
  }
  unsub1();
  unsub1();  // twice: nothing more
  {
    std::lock_guard lock(mu);
    // Emptied so that the next two requests bring the size to 2 again and set off the same
    // sequence.
    held.clear();
  }
  auto third = std::async(std::launch::async, [&] { return c->call("x.third"); });
  while (fake.receivedLines().size() < 3) std::this_thread::sleep_for(1ms);
  c->call("x.fourth");
  third.get();
  std::lock_guard lock(seenMu);
  // Handler 1 is gone and handler 2 still gets both notifications, so unsubscribing twice took
  // away no one else's entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"2:{\"n\":1}", "2:"}));
}

TEST_F(ClientTest, TimeoutsClosedConnectionsAndOverLongLines) {
  std::atomic<int> mode{0};
  std::vector<std::pair<Conn, std::string>> held;
  std::mutex mu;
  FakeDaemon fake(path, [&](const Conn& c, const boost::json::object& req, const std::string& id) {
    std::lock_guard lock(mu);
    if (method(req) == "hold") held.emplace_back(c, id);
    if (method(req) == "close") c->close();
    // 11 MiB without an early line break goes over the default limit of 10 MiB, so the reader
    // gives up before the line is complete.
    if (method(req) == "long") c->sendLine(std::string(11 * 1024 * 1024, ' '));
  });
  auto c = Client::dial(path, quick());
  try {
    c->call("hold");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Call hold: timeout");
  }
  // The late answer to the timed-out call is dropped without harm.
  {
    std::lock_guard lock(mu);
    // The later calls on this client would suffer if the unknown id upset the reader.
    held[0].first->reply(held[0].second, "1");
  }
  try {
    c->call("close");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "RPC error -1: Connection closed");
    EXPECT_EQ(errorCode(e), "");
  }
  // The reader has already shut the socket down, so this call fails without a request reaching the
  // daemon.
  EXPECT_THROW(c->call("after"), Error);

  auto d = Client::dial(path);  // the full limit: 11 MiB may take a while on a loaded machine
  try {
    d->call("long");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "RPC error -1: read: bufio.Scanner: token too long");
  }
}

TEST_F(ClientTest, PendingCallsFailWhenTheDaemonGoes) {
  FakeDaemon* fakePtr = nullptr;
  // Takes requests and does not answer, so the call stays pending until the fake is destroyed. The
  // test waits for the line first, or the fake could go before the call was made.
  auto fake = std::make_unique<FakeDaemon>(path, [&](const Conn&, const boost::json::object&, const std::string&) {});
  fakePtr = fake.get();
  auto c = Client::dial(path);
  auto pending = std::async(std::launch::async, [&] { return c->call("hold"); });
  while (fakePtr->receivedLines().empty()) std::this_thread::sleep_for(1ms);
  fake.reset();
  try {
    pending.get();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "RPC error -1: Connection closed");
  }
  try {
    // The old socket is torn down first, then dialling fails because nobody listens any more. Just
    // the start of the text is compared, as the rest comes from the system error.
    c->reconnect();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Reconnect to daemon at " + path + ": ", 0), 0u) << e.what();
  }
}

TEST_F(ClientTest, ALostConnectionShowsWithoutACall) {
  auto fake = std::make_unique<FakeDaemon>(path, [](const Conn& c, const boost::json::object&, const std::string& id) {
    c->reply(id, "{}");
  });
  auto c = Client::dial(path);
  c->call("a.b");
  EXPECT_FALSE(c->connectionLost());
  fake->closeAll();
  // The reader notices the end on its own thread, a moment after closeAll returns, so the test
  // polls.
  EXPECT_TRUE(testing::eventually([&] { return c->connectionLost(); }));
  c->close();
  // After close there is no connection object at all, and that counts as lost too.
  EXPECT_TRUE(c->connectionLost());
}

TEST_F(ClientTest, DialAsAndErrorCodes) {
  std::string identifyAnswer = "method-not-found";
  FakeDaemon fake(path, [&](const Conn& c, const boost::json::object& req, const std::string& id) {
    if (method(req) == "daemon.identify") {
      // Both refusals carry the code -32603, so the message text alone decides whether dialAs
      // keeps the client or throws.
      if (identifyAnswer == "method-not-found") c->replyError(id, -32603, "Method not found: daemon.identify");
      else c->replyError(id, -32603, "Unknown client \"x\" (want app, cli, or mcp)");
      return;
    }
    c->replyError(id, -32603, "Publishing: needs auth", R"({"error_code":"snapshot_basic_auth"})");
  });
  auto c = Client::dialAs(path, "cli");
  try {
    c->call("tunnel.snapshot.publish");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "RPC error -32603: Publishing: needs auth");
    // Wrapping must not hide the code. The three checks after the block cover data without
    // error_code, data that is not JSON, and an error with no RPC detail.
    EXPECT_EQ(errorCode(Error::wrap("outer", e)), "snapshot_basic_auth");
  }
  EXPECT_EQ(errorCode(rpcError(-32603, "x", R"({"other":1})")), "");
  EXPECT_EQ(errorCode(rpcError(-32603, "x", "not json")), "");
  EXPECT_EQ(errorCode(Error("plain")), "");

  identifyAnswer = "refused";
  int before = fake.connectionCount();
  EXPECT_THROW(Client::dialAs(path, "cli"), Error);
  // The fake sees the hang-up a little later, so the count gets up to 200 × 5 ms, one second, to
  // fall back. It shows that a refused dialAs leaves no connection open.
  for (int i = 0; i < 200 && fake.connectionCount() > before; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fake.connectionCount(), before);

  try {
    Client::dial(dir.file("nobody.sock"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot connect to daemon at " + dir.file("nobody.sock") + ": ", 0), 0u);
  }
}

TEST_F(ClientTest, MalformedAnswersFailTheirCallClearly) {
  // Well-formed JSON that the scanner takes but that is nested too deeply for the parser.
  std::string deep = std::string(64, '[') + std::string(64, ']');
  // The answers arrive in this order, one per call; {ID} is the call's id.
  std::vector<std::string> answers = {
      R"({"jsonrpc":"2.0","id":{ID}})",
      R"({"jsonrpc":"2.0","id":{ID},"error":"boom"})",
      R"({"jsonrpc":"2.0","id":{ID},"error":)" + deep + "}",
      R"({"jsonrpc":"2.0","id":{ID},"method":)" + deep + R"(,"result":1})",
  };
  // Picks the answer for each request; calls are made one at a time, so the index matches the loop
  // below.
  std::atomic<std::size_t> next{0};
  FakeDaemon fake(path, [&](const Conn& c, const boost::json::object&, const std::string& id) {
    std::string a = answers.at(next++);
    a.replace(a.find("{ID}"), 4, id);
    // A line whose id cannot be read names no call; it is passed over.
    c->sendLine(R"({"jsonrpc":"2.0","id":)" + deep + R"(,"result":1})");
    c->sendLine(a);
  });
  auto c = Client::dial(path, quick());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    try {
      c->call("daemon.stop");
      ADD_FAILURE() << answers[i];
    } catch (const Error& e) {
      // The prefix proves that the call failed on the answer itself; an ignored line would have
      // ended in the 300 ms time-out with another text. In the last case even a present result
      // does not rescue an answer whose method cannot be read.
      EXPECT_EQ(std::string(e.what()).rfind("Malformed answer from daemon: ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace wendrift::client
