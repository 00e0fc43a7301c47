// Replay end to end: a captured request sent again from a running daemon to
// a local target, and the new exchange captured like any other.

#include <cstdlib>
#include <memory>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "modules/inspector/daemon_harness_test.hpp"

namespace wendrift::inspector {
namespace {

namespace bj = boost::json;
using models::CapturedRequest;
using testsupport::InspectorDaemon;
using testsupport::RpcClient;
using wendrift::testing::Process;

// The Python target of testdata/replay_target.py, killed at destruction.
class Target {
 public:
  // With tlsFiles (certificate, key) it serves HTTPS.
  explicit Target(const std::string& outputDir, std::vector<std::string> tlsFiles = {}) {
    // The script is found relative to WENDRIFT_SOURCE_DIR, or to the working directory when that
    // variable is unset.
    const char* src = std::getenv("WENDRIFT_SOURCE_DIR");
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(src ? src : ".") + "/src/modules/inspector/testdata/replay_target.py"};
    argv.insert(argv.end(), tlsFiles.begin(), tlsFiles.end());
    proc_ = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, outputDir);
    // The first output line holds the port. Waiting for its newline keeps a half-written number
    // out of origin_.
    wendrift::testing::eventually([&] { return proc_->out().find('\n') != std::string::npos; });
    // origin_ ends without a slash, so callers append a path that begins with one.
    origin_ = std::string(tlsFiles.empty() ? "http" : "https") +
              "://127.0.0.1:" + proc_->out().substr(0, proc_->out().find('\n'));
  }
  const std::string& origin() const { return origin_; }

 private:
  std::unique_ptr<Process> proc_;
  std::string origin_;
};

// Builds the record of a captured POST. The body text goes to pushRequest separately; here it only
// sets the size and the saved flag.
CapturedRequest captured(const std::string& id, const std::string& origin, const std::string& path,
                         const std::string& body) {
  CapturedRequest r;
  r.id = id;
  r.projectId = "proj";
  r.serviceId = "web";
  r.endpointIdx = 1;
  r.method = "POST";
  r.url = origin + path;
  // The host differs from the origin in url, so a test can tell the Host header sent from the
  // address connected to.
  r.host = "app.local";
  r.originalHost = "app.example.test";
  r.path = path;
  r.ip = "10.0.0.9";
  // A stale length and framing that must not be announced again.
  r.headers = {{"host", "app.local"},
               {"content-length", "999"},
               {"transfer-encoding", "chunked"},
               {"x-quote", "it's"},
               {"content-type", "text/plain"}};
  r.bodySize = static_cast<std::int64_t>(body.size());
  // An empty body counts as not saved, with size 0.
  r.isBodySaved = !body.empty();
  r.timestamp = now();
  return r;
}

class ReplayTest : public ::testing::Test {
 protected:
  // The small limits let tests cross them with short bodies: 1000 bytes for one body, 2000 for
  // those held in memory. The one-second timeout keeps the slow case quick.
  explicit ReplayTest(const std::string& settings = "inspector:\n  max_body_size: 1000\n  body_memory_cap: 2000\n",
                      std::chrono::steady_clock::duration timeout = std::chrono::seconds(1))
      : d(settings, timeout), target(d.home.path()), c(d.cfg.socketPath) {
    c.result("request-inspector.enable");
  }

  // Replays id and answers the new request record and response record.
  std::pair<bj::object, bj::object> replay(const std::string& id, const std::string& replayTo = "") {
    // The params are joined by hand without escaping, so id and replayTo must hold no quotes or
    // backslashes.
    std::string params = R"({"id":")" + id + "\"";
    if (!replayTo.empty()) params += R"(,"replay_to":")" + replayTo + "\"";
    // The call answers with the new id, while the exchange itself arrives as two notifications.
    // Matching on that id keeps a test with several replays from picking up an earlier one. The
    // request note carries it as id, the response note as request_id.
    auto newId = c.result("request-inspector.replay", params + "}").at("id");
    auto req = c.waitNote([&](auto& m, auto& p) { return m == "request-inspector.new-request" && p.at("id") == newId; });
    auto resp = c.waitNote(
        [&](auto& m, auto& p) { return m == "request-inspector.new-response" && p.at("request_id") == newId; });
    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value.
    if (!req || !resp) throw std::runtime_error("replay not captured");
    return {req->as_object(), resp->as_object()};
  }
  // What the target saw, from the echo it answered.
  bj::object echoOf(const bj::object& response) {
    auto id = std::string(response.at("request_id").as_string());
    // Response bodies are stored under "resp:" plus the request id, request bodies under the bare
    // id. value() throws when no body was stored, so this suits saved answers only.
    return bj::parse(d.module->store()->loadBody("resp:" + id).value()).as_object();
  }
  // Joins the values of every header with exactly this name, each followed by a semicolon. A
  // missing header gives "", one length gives "5;" and a repeated one would give "5;5;", so a
  // single comparison also catches duplicates.
  static std::string header(const bj::object& echo, const std::string& name) {
    std::string out;
    for (auto& h : echo.at("headers").as_array())
      if (h.as_array()[0] == bj::value(name)) out += std::string(h.as_array()[1].as_string()) + ";";
    return out;
  }

  // The order matters: target writes its output under d's home and c connects to d's socket, so d
  // is built first and destroyed last.
  InspectorDaemon d;
  Target target;
  RpcClient c;
};

TEST_F(ReplayTest, SendsTheCapturedRequestAndCapturesTheNewExchange) {
  auto id = std::string(32, 'a');
  d.module->pushRequest(captured(id, target.origin(), "/api/items?page=2", "hello"), "hello");

  auto [req, resp] = replay(id);
  auto echo = echoOf(resp);
  EXPECT_EQ(echo.at("method"), "POST");
  EXPECT_EQ(echo.at("path"), "/api/items?page=2");
  EXPECT_EQ(echo.at("body"), "hello");
  EXPECT_EQ(header(echo, "host"), "app.local;");
  // The length is counted anew from "hello", replacing the captured 999.
  EXPECT_EQ(header(echo, "content-length"), "5;");
  EXPECT_EQ(header(echo, "transfer-encoding"), "");
  EXPECT_EQ(header(echo, "x-quote"), "it's;");

  EXPECT_TRUE(models::isValidRequestId(std::string(req.at("id").as_string())));
  EXPECT_NE(req.at("id"), bj::value(id));
  EXPECT_EQ(req.at("is_replayed"), true);
  EXPECT_EQ(req.at("url"), bj::value(target.origin() + "/api/items?page=2"));
  EXPECT_EQ(req.at("host"), "app.local");
  EXPECT_EQ(req.at("original_host"), "app.example.test");
  EXPECT_EQ(req.at("project_id"), "proj");
  EXPECT_EQ(req.at("endpoint_idx"), 1);
  EXPECT_EQ(req.if_contains("ip"), nullptr);
  EXPECT_EQ(req.at("body_size"), 5);
  EXPECT_EQ(req.at("is_body_saved"), true);
  EXPECT_EQ(req.at("headers").at("content-length"), "999") << "the record keeps the captured headers";

  EXPECT_EQ(resp.at("status_code"), 200);
  EXPECT_EQ(resp.at("is_body_saved"), true);
  // The echo stays under the 1000-byte limit, so the stored size and the counted size agree.
  EXPECT_EQ(resp.at("body_size"), resp.at("body_bytes"));
  auto& headers = resp.at("headers").as_object();
  EXPECT_EQ(headers.at("x-echo"), "yes");
  EXPECT_EQ(headers.if_contains("connection"), nullptr) << "hop-by-hop headers are not recorded";
  EXPECT_GT(resp.at("duration").as_int64(), 0);

  // A replayed record replays the same way.
  auto again = replay(std::string(req.at("id").as_string())).first;
  EXPECT_EQ(again.at("is_replayed"), true);
  // Size 5 again shows that the body was kept under the replayed record's own id too.
  EXPECT_EQ(again.at("body_size"), 5);
}

TEST_F(ReplayTest, ReplayToIsJoinedToThePathAsItIs) {
  auto id = std::string(32, 'b');
  // The recorded URL points away from the target, so an echo can come back only if replay_to
  // replaced the origin.
  d.module->pushRequest(captured(id, "http://127.0.0.1:9", "/api/items?page=2", ""), "");
  struct Case {
    std::string replayTo, path;
  } cases[] = {{target.origin(), "/api/items?page=2"}, {target.origin() + "/", "//api/items?page=2"}};
  for (auto& k : cases) {
    auto [req, resp] = replay(id, k.replayTo);
    EXPECT_EQ(echoOf(resp).at("path"), bj::value(k.path)) << k.replayTo;
    EXPECT_EQ(req.at("url"), bj::value(k.replayTo + "/api/items?page=2"));
  }
}

// A 502 stands for a replay without a usable answer: size 0, nothing saved and no headers field.
// The redirect is recorded with its own location instead of being followed. At n=1000 the body
// just fits max_body_size; at n=1001 the count stops at 1000 and the body is dropped.
TEST_F(ReplayTest, RedirectsTimeOutsAndLargeAnswersAreRecordedAsTheyCame) {
  struct Case {
    std::string path;
    int status;
    std::int64_t size;
    bool saved;
  } cases[] = {
      {"/redirect", 301, 0, true},
      {"/slow", 502, 0, false},
      {"/hugefield", 502, 0, false},
      {"/big?n=1000", 200, 1000, true},
      {"/big?n=1001", 200, 1000, false},
  };
  char last = '0';
  for (auto& k : cases) {
    // The increment comes first, so the ids end in 1 to 5 and stay 32 characters long and
    // distinct.
    auto id = std::string(31, 'c') + ++last;
    d.module->pushRequest(captured(id, target.origin(), k.path, ""), "");
    auto [req, resp] = replay(id);
    EXPECT_EQ(resp.at("status_code"), k.status) << k.path;
    EXPECT_EQ(resp.at("body_size"), k.size) << k.path;
    EXPECT_EQ(resp.at("body_bytes"), k.size) << k.path;
    EXPECT_EQ(resp.at("is_body_saved"), k.saved) << k.path;
    auto stored = d.module->store()->loadBody("resp:" + std::string(resp.at("request_id").as_string()));
    // The redirect's empty body is flagged as saved although the store has no entry for it, hence
    // the extra test on size.
    EXPECT_EQ(stored.has_value(), k.saved && k.size > 0) << k.path;
    if (k.status == 301) {
      EXPECT_EQ(resp.at("headers").at("location"), "/elsewhere");
    }
    if (k.status == 502) {
      EXPECT_EQ(resp.if_contains("headers"), nullptr);
    }
  }
}

TEST_F(ReplayTest, AnEvictedBodyIsNotSentAndUnknownIdsAreRefused) {
  auto evicted = std::string(32, 'd'), newer = std::string(32, 'e');
  // Two bodies of this size need 3000 bytes against the cap of 2000, so both cannot stay.
  std::string body(1500, 'x');
  d.module->pushRequest(captured(evicted, target.origin(), "/echo", body), body);
  // The memory cap of 2000 bytes makes room for this one by evicting the first.
  d.module->pushRequest(captured(newer, target.origin(), "/echo", body), body);
  // Stops here if the body is still stored, since the checks below would then test nothing.
  ASSERT_FALSE(d.module->store()->loadBody(evicted));

  auto [req, resp] = replay(evicted);
  EXPECT_EQ(req.at("body_size"), 0);
  EXPECT_EQ(req.at("is_body_saved"), false);
  auto echo = echoOf(resp);
  EXPECT_EQ(echo.at("body"), "");
  // Accepts a missing length or a zero one, but never the stale captured value.
  EXPECT_NE(header(echo, "content-length"), "999;");

  // A short id, an empty one and a missing one all get the same answer as an unknown id.
  for (auto* params : {R"({"id":"dddd"})", R"({"id":""})", R"({})"})
    EXPECT_EQ(c.error("request-inspector.replay", params), "Request not found") << params;
}

TEST_F(ReplayTest, ARequestThatCannotBeBuiltIsAnsweredButNeverCaptured) {
  auto badMethod = captured(std::string(31, '7') + '1', target.origin(), "/x", "");
  // The space would split the HTTP request line in the wrong place, so no valid request can be
  // formed.
  badMethod.method = "GET /evil";
  auto badUrl = captured(std::string(31, '7') + '2', "", "", "");
  badUrl.url = "http://127.0.0.1:1/a b";
  std::vector<std::string> unsent;
  for (auto& r : {badMethod, badUrl}) {
    d.module->pushRequest(r, "");
    // Calls the method directly because replay() would wait for notifications that never come and
    // then throw.
    auto newId = c.result("request-inspector.replay", R"({"id":")" + r.id + R"("})").at("id");
    unsent.emplace_back(newId.as_string());
  }
  auto good = std::string(31, '7') + '3';
  d.module->pushRequest(captured(good, target.origin(), "/ok", ""), "");
  // An absence cannot be waited for, so a good replay is run to its end before the lists are read.
  replay(good);
  auto listed = c.result("request-inspector.get-requests");
  for (auto& r : listed.as_array())
    for (auto& id : unsent) EXPECT_NE(r.at("id"), bj::value(id));
  // Three replays were asked for, and only the good one left a response.
  EXPECT_EQ(c.result("request-inspector.get-responses").as_array().size(), 1u);
}

TEST_F(ReplayTest, AnHttpsTargetIsReachedWithoutVerifyingItsCertificate) {
  std::string cert = d.home.file("cert.pem"), key = d.home.file("key.pem");
  auto made = wendrift::testing::runToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=self-signed.test",
                                           "-days", "1", "-keyout", key, "-out", cert},
                                          {}, d.home.path());
  ASSERT_EQ(made.status, 0) << made.err;
  Target tls(d.home.path(), {cert, key});
  auto id = std::string(32, 'f');
  d.module->pushRequest(captured(id, tls.origin(), "/secure?x=1", "hi"), "hi");
  auto [req, resp] = replay(id);
  EXPECT_EQ(resp.at("status_code"), 200);
  EXPECT_EQ(echoOf(resp).at("path"), "/secure?x=1");
  EXPECT_EQ(echoOf(resp).at("body"), "hi");
}

}  // namespace
}  // namespace wendrift::inspector
