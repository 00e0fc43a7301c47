// The Snapshot, policy and comment calls against the fake backend.
#include <functional>

#include "base/json.hpp"
#include "modules/tunnel/backend/client_fixture.hpp"

namespace wendrift::tunnel {
namespace {

using fakes::Answer;

class PublicURLCallsTest : public ClientFixture {};

using Call = std::function<Task<void>(BackendClient&)>;

configstore::PolicyBody inlinePolicy() {
  using configstore::PolicyMatch;
  configstore::PolicyAccess access{"password", "pw", PolicyMatch{{"10.0.0.0/8"}, {}}, PolicyMatch{{}, {"bot"}}};
  return configstore::PolicyBody{access};
}

TEST_F(PublicURLCallsTest, WireShapeOfEveryCall) {
  const std::string ak = "ak_test";
  struct Case {
    Call call;
    const char* method;
    const char* target;
    const char* body;  // nullptr: none and no Content-Type
  } cases[] = {
      {[](BackendClient& c) -> Task<void> { co_await c.createSnapshot(Context(), "ak_test", "t.test", 1234, 5); },
       "POST", "/api/v1/snapshot", R"({"file_count":5,"size_bytes":1234,"tunnel_url":"t.test"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.commitSnapshot(Context(), "ak_test", "t.test", "v1"); },
       "POST", "/api/v1/snapshot/commit", R"({"tunnel_url":"t.test","version":"v1"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.deleteSnapshot(Context(), "ak_test", "t.test"); }, "DELETE",
       "/api/v1/snapshot", R"({"tunnel_url":"t.test"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.listActiveSnapshots(Context(), "ak_test"); }, "GET",
       "/api/v1/snapshot/status", nullptr},
      {[](BackendClient& c) -> Task<void> { co_await c.listPolicies(Context(), "ak_test"); }, "GET",
       "/api/v1/policies", nullptr},
      {[](BackendClient& c) -> Task<void> {
         co_await c.createPolicy(Context(), "ak_test", "team", R"({ "access": {"who": "anyone", "n": 1.50} })");
       },
       "POST", "/api/v1/policy", R"({"body":{"access":{"who":"anyone","n":1.50}},"name":"team"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.updatePolicy(Context(), "ak_test", "p1", "", std::nullopt); },
       "PATCH", "/api/v1/policy", R"({"policy_id":"p1"})"},
      {[](BackendClient& c) -> Task<void> {
         co_await c.updatePolicy(Context(), "ak_test", "p1", "new", std::string(R"({"access":{}})"));
       },
       "PATCH", "/api/v1/policy", R"({"body":{"access":{}},"name":"new","policy_id":"p1"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.deletePolicy(Context(), "ak_test", "p1"); }, "DELETE",
       "/api/v1/policy", R"({"policy_id":"p1"})"},
      {[](BackendClient& c) -> Task<void> {
         co_await c.putTunnelPolicy(Context(), "ak_test", "t.test", "team", std::nullopt);
       },
       "PUT", "/api/v1/tunnel-policy", R"({"policy_name":"team","tunnel_url":"t.test"})"},
      {[](BackendClient& c) -> Task<void> {
         co_await c.putTunnelPolicy(Context(), "ak_test", "t.test", "team", inlinePolicy());
       },
       "PUT", "/api/v1/tunnel-policy",
       R"({"inline_body":{"access":{"who":"password","password":"pw","ip":{"allow":["10.0.0.0/8"]},)"
       R"("user_agent":{"deny":["bot"]}}},"tunnel_url":"t.test"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.deleteTunnelPolicy(Context(), "ak_test", "t.test"); },
       "DELETE", "/api/v1/tunnel-policy", R"({"tunnel_url":"t.test"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.policyStatus(Context(), "ak_test"); }, "GET",
       "/api/v1/tunnel-policy/status", nullptr},
      {[](BackendClient& c) -> Task<void> { co_await c.rotatePolicyLink(Context(), "ak_test", "p1", "t.test"); },
       "POST", "/api/v1/policy/rotate-link", R"({"policy_id":"p1"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.rotatePolicyLink(Context(), "ak_test", "", "t.test"); },
       "POST", "/api/v1/policy/rotate-link", R"({"tunnel_url":"t.test"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.commentsStatus(Context(), "ak_test"); }, "GET",
       "/api/v1/comments/status", nullptr},
      {[](BackendClient& c) -> Task<void> {
         CommentsQuery q{"t.test", "open", "2", "Ann B&C", 3};
         co_await c.listComments(Context(), "ak_test", q);
       },
       "GET", "/api/v1/comments?author=Ann+B%26C&page=2&status=open&tunnel_url=t.test&version_seq=3", nullptr},
      {[](BackendClient& c) -> Task<void> {
         CommentsQuery q{"t.test", "", "", "", std::nullopt};
         co_await c.listComments(Context(), "ak_test", q);
       },
       "GET", "/api/v1/comments?tunnel_url=t.test", nullptr},
      {[](BackendClient& c) -> Task<void> {
         co_await c.replyComment(Context(), "ak_test", "t.test", "c1", "hi <b>", "Ann");
       },
       "POST", "/api/v1/comments",
       R"({"body":"hi \u003cb\u003e","display_name":"Ann","parent_id":"c1","tunnel_url":"t.test"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.replyComment(Context(), "ak_test", "t.test", "c1", "ok", ""); },
       "POST", "/api/v1/comments", R"({"body":"ok","parent_id":"c1","tunnel_url":"t.test"})"},
      {[](BackendClient& c) -> Task<void> {
         co_await c.setCommentStatus(Context(), "ak_test", "t.test", "c1", "resolved");
       },
       "PATCH", "/api/v1/comment", R"({"comment_id":"c1","status":"resolved","tunnel_url":"t.test"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.deleteComment(Context(), "ak_test", "t.test", "c1"); },
       "DELETE", "/api/v1/comment", R"({"comment_id":"c1","tunnel_url":"t.test"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.createCommentsOwnerToken(Context(), "ak_test", "t.test"); },
       "POST", "/api/v1/comments/owner-token", R"({"tunnel_url":"t.test"})"},
      {[](BackendClient& c) -> Task<void> {
         std::vector<std::string> ids{"c1", "c2"};
         co_await c.markCommentsRead(Context(), "ak_test", "t.test", ids);
       },
       "POST", "/api/v1/comments/mark-read", R"({"comment_ids":["c1","c2"],"tunnel_url":"t.test"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.markCommentsRead(Context(), "ak_test", "t.test", std::vector<std::string>()); },
       "POST", "/api/v1/comments/mark-read", R"({"all":true,"tunnel_url":"t.test"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.setSnapshotComments(Context(), "ak_test", "t.test", "paused"); },
       "POST", "/api/v1/snapshot/comments", R"({"state":"paused","tunnel_url":"t.test"})"},
      {[](BackendClient& c) -> Task<void> { co_await c.commentPrefs(Context(), "ak_test"); }, "GET",
       "/api/v1/comments/prefs", nullptr},
      {[](BackendClient& c) -> Task<void> {
         CommentPrefs prefs{"weekly", false, CommentMute{true, "t.test"}};
         co_await c.setCommentPrefs(Context(), "ak_test", prefs);
       },
       "POST", "/api/v1/comments/prefs",
       R"({"digest_cadence":"weekly","guest_emails":false,"mute":{"muted":true,"tunnel_url":"t.test"}})"},
      {[](BackendClient& c) -> Task<void> { CommentPrefs none;
         co_await c.setCommentPrefs(Context(), "ak_test", none);
       },
       "POST", "/api/v1/comments/prefs", "{}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::size_t before = fake.requests().size();
    EXPECT_EQ(failure(c.call(*client)), "");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    auto& r = reqs.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + ak);
    EXPECT_TRUE(hasPrefix(r.header("User-Agent"), "wendrift-daemon/"));
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.hasHeader("Content-Type"));
    }
  }
}

// One scripted answer and the expected outcome.
struct Outcome {
  const char* name;
  const char* method;
  const char* path;
  Answer answer;
  std::function<Task<std::string>(BackendClient&)> call;  // a summary of the result
  std::string want;  // the summary, or the error text prefixed with "error: "
  const Sentinel* sentinel = nullptr;
  std::optional<unsigned> policyStatus = std::nullopt;
  std::optional<std::string> code = std::nullopt;
};

class OutcomeTable : public ClientFixture {
 protected:
  void check(std::vector<Outcome>& cases) {
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      fake.on(c.method, c.path, c.answer);
      try {
        EXPECT_EQ(run(c.call(*client)), c.want);
      } catch (const Error& e) {
        std::string got = "error: " + e.message();
        if (hasSuffix(c.want, "…")) {
          EXPECT_TRUE(hasPrefix(got, c.want.substr(0, c.want.size() - 3))) << got;
        } else {
          EXPECT_EQ(got, c.want);
        }
        if (c.sentinel) {
          EXPECT_TRUE(is(e, *c.sentinel));
        }
        EXPECT_EQ(policyStatus(e), c.policyStatus);
        EXPECT_EQ(codeOf(e), c.code);
      }
    }
  }
};

TEST_F(OutcomeTable, SnapshotAnswers) {
  auto create = [](BackendClient& c) -> Task<std::string> {
    auto s = co_await c.createSnapshot(Context(), "ak_test", "t.test", 10, 1);
    co_return s.version + " " + s.uploadURL + " " + std::to_string(s.expiresIn);
  };
  auto commit = [](BackendClient& c) -> Task<std::string> {
    co_return co_await c.commitSnapshot(Context(), "ak_test", "t.test", "v1");
  };
  auto del = [](BackendClient& c) -> Task<std::string> {
    co_await c.deleteSnapshot(Context(), "ak_test", "t.test");
    co_return "ok";
  };
  auto active = [](BackendClient& c) -> Task<std::string> {
    auto l = co_await c.listActiveSnapshots(Context(), "ak_test");
    std::string out;
    for (auto& u : l) out += u + ";";
    co_return out;
  };
  std::vector<Outcome> cases = {
      {"create", "POST", "/api/v1/snapshot",
       Answer::json(200, R"({"version":"v9","upload_url":"https://u.test/x","expires_in":600})"), create,
       "v9 https://u.test/x 600"},
      {"create limit", "POST", "/api/v1/snapshot", Answer::json(403, R"({"code":100,"message":""})"), create,
       "error: Tunnel limit reached", &kErrTunnelLimitReached},
      {"create message", "POST", "/api/v1/snapshot", Answer::json(413, R"({"message":"Snapshot too large"})"),
       create, "error: Snapshot too large"},
      {"create plain", "POST", "/api/v1/snapshot", Answer(503, "down"), create,
       "error: Backend returned HTTP 503: down"},
      {"create undecodable", "POST", "/api/v1/snapshot", Answer{200, "{"}, create, "error: Decoding response: …"},
      {"create cut", "POST", "/api/v1/snapshot", Answer::droppedMidBody(200, "{\"version\":\"v\"}"),
       create, "error: Reading response: unexpected EOF"},
      {"commit", "POST", "/api/v1/snapshot/commit", Answer::json(200, R"({"ok":true,"captured_at":"2026-05-01T10:00:00Z"})"),
       commit, "2026-05-01T10:00:00Z"},
      {"commit refused", "POST", "/api/v1/snapshot/commit",
       Answer::json(200, R"({"ok":false,"captured_at":"x","message":"Upload missing"})"), commit,
       "error: Upload missing"},
      {"commit refused without message", "POST", "/api/v1/snapshot/commit", Answer::json(200, R"({"ok":false})"),
       commit, R"(error: Backend returned HTTP 200: {"ok":false})"},
      {"commit has no 403 rule", "POST", "/api/v1/snapshot/commit",
       Answer::json(403, R"({"code":100,"message":"Limit!"})"), commit, "error: Limit!"},
      {"delete 404", "DELETE", "/api/v1/snapshot", Answer(404), del, "ok"},
      {"delete 204", "DELETE", "/api/v1/snapshot", Answer(204), del, "ok"},
      {"delete fails", "DELETE", "/api/v1/snapshot", Answer::json(500, R"({"message":"Try later"})"), del,
       "error: Try later"},
      {"active", "GET", "/api/v1/snapshot/status", Answer::json(200, R"({"tunnel_urls":["a.test","b.test"]})"),
       active, "a.test;b.test;"},
      {"active plain error", "GET", "/api/v1/snapshot/status", Answer::json(500, R"({"message":"m"})"), active,
       R"(error: Backend returned HTTP 500: {"message":"m"})"},
      {"active undecodable", "GET", "/api/v1/snapshot/status", Answer(200, "[1]"), active,
       "error: Decoding snapshot status: …"},
  };
  check(cases);
}

TEST_F(OutcomeTable, PolicyAnswers) {
  auto list = [](BackendClient& c) -> Task<std::string> {
    auto l = co_await c.listPolicies(Context(), "ak_test");
    std::string out;
    for (auto& p : l) out += p.policyID + "/" + p.name + "/" + json::write(p.source) + "/" + p.linkToken + ";";
    co_return out;
  };
  auto create = [](BackendClient& c) -> Task<std::string> {
    auto p = co_await c.createPolicy(Context(), "ak_test", "team", "{}");
    co_return p.policyID + " " + p.version + " " + p.who;
  };
  auto delNamed = [](BackendClient& c) -> Task<std::string> {
    co_await c.deletePolicy(Context(), "ak_test", "p1");
    co_return "ok";
  };
  auto detach = [](BackendClient& c) -> Task<std::string> {
    co_await c.deleteTunnelPolicy(Context(), "ak_test", "t.test");
    co_return "ok";
  };
  auto status = [](BackendClient& c) -> Task<std::string> {
    auto l = co_await c.policyStatus(Context(), "ak_test");
    std::string out;
    for (auto& a : l) out += a.tunnelURL + "/" + (a.isInline ? "inline" : a.policyName) + "/" + a.who + ";";
    co_return out;
  };
  auto rotate = [](BackendClient& c) -> Task<std::string> {
    auto r = co_await c.rotatePolicyLink(Context(), "ak_test", "p1", "");
    co_return r.linkToken + " " + r.version;
  };
  std::vector<Outcome> cases = {
      {"list", "GET", "/api/v1/policies",
       Answer::json(200, R"({"policies":[{"policy_id":"p1","name":"team","source":{"who":"link"},)"
                         R"("who":"link","version":"3","link_token":"lt","attached_urls":["a.test"]}]})"),
       list, R"(p1/team/{"who":"link"}/lt;)"},
      {"list undecodable", "GET", "/api/v1/policies", Answer{200, R"({"policies":{}})"}, list,
       "error: Decoding policies: …"},
      {"create", "POST", "/api/v1/policy", Answer::json(201, R"({"policy_id":"p2","version":"1","who":"anyone"})"),
       create, "p2 1 anyone"},
      {"create answered 200 is refused", "POST", "/api/v1/policy", Answer::json(200, R"({"policy_id":"p2"})"), create,
       R"(error: Backend returned HTTP 200: {"policy_id":"p2"})", nullptr, 200u},
      {"create conflict", "POST", "/api/v1/policy", Answer::json(409, R"({"message":"Name taken"})"), create,
       "error: Name taken", nullptr, 409u},
      {"create 403", "POST", "/api/v1/policy", Answer::json(403, R"({"code":101,"message":"x"})"), create,
       "error: Public URL domain has expired", &kErrDomainExpired},
      {"create 502 is no retry", "POST", "/api/v1/policy", Answer(502, "bad gateway"), create,
       "error: Backend returned HTTP 502: bad gateway", nullptr, 502u},
      {"delete 204", "DELETE", "/api/v1/policy", Answer(204), delNamed, "ok"},
      {"delete 404 fails", "DELETE", "/api/v1/policy", Answer::json(404, R"({"message":"No such policy"})"),
       delNamed, "error: No such policy", nullptr, 404u},
      {"detach 404", "DELETE", "/api/v1/tunnel-policy", Answer(404), detach, "ok"},
      {"status", "GET", "/api/v1/tunnel-policy/status",
       Answer::json(200, R"({"attachments":[{"tunnel_url":"a.test","inline":true,"who":"password"},)"
                         R"({"tunnel_url":"b.test","inline":false,"policy_name":"team","who":"link"}]})"),
       status, "a.test/inline/password;b.test/team/link;"},
      {"status undecodable", "GET", "/api/v1/tunnel-policy/status", Answer{200, R"({"attachments":[{"inline":"yes"}]})"},
       status, "error: Decoding policy status: …"},
      {"rotate", "POST", "/api/v1/policy/rotate-link", Answer::json(200, R"({"link_token":"lt9","version":"4"})"),
       rotate, "lt9 4"},
  };
  check(cases);
}

TEST_F(OutcomeTable, CommentAnswers) {
  auto list = [](BackendClient& c) -> Task<std::string> {
    CommentsQuery q{"t.test", "", "", "", std::nullopt};
    co_return co_await c.listComments(Context(), "ak_test", q);
  };
  auto reply = [](BackendClient& c) -> Task<std::string> {
    co_return co_await c.replyComment(Context(), "ak_test", "t.test", "c1", "hi", "");
  };
  auto del = [](BackendClient& c) -> Task<std::string> {
    co_await c.deleteComment(Context(), "ak_test", "t.test", "c1");
    co_return "ok";
  };
  auto owner = [](BackendClient& c) -> Task<std::string> {
    auto t = co_await c.createCommentsOwnerToken(Context(), "ak_test", "t.test");
    co_return t.token + " " + std::to_string(t.expiresIn);
  };
  std::vector<Outcome> cases = {
      {"raw body unchanged", "GET", "/api/v1/comments", Answer::json(200, R"({ "comments": [ {"id": 1.0} ] })"), list,
       R"({ "comments": [ {"id": 1.0} ] })"},
      {"slug before 403", "POST", "/api/v1/comments",
       Answer::json(403, R"({"error":"comments_paused","message":"Comments are paused","code":114})"), reply,
       "error: Comments are paused", nullptr, std::nullopt, "comments_paused"},
      {"slug on any status", "POST", "/api/v1/comments",
       Answer::json(422, R"({"error":"body_too_long_2","message":"Too long"})"), reply, "error: Too long", nullptr,
       std::nullopt, "body_too_long_2"},
      {"capital letter is no slug", "POST", "/api/v1/comments",
       Answer::json(403, R"({"error":"Comments_Paused","message":"Full","code":114})"), reply, "error: Full",
       &kErrCommentLimitReached},
      {"hyphen is no slug", "POST", "/api/v1/comments",
       Answer::json(403, R"({"error":"a-b","message":"m","code":100})"), reply, "error: m", &kErrTunnelLimitReached},
      {"empty message is no slug", "POST", "/api/v1/comments", Answer::json(409, R"({"error":"late","message":""})"),
       reply, R"(error: Backend returned HTTP 409: {"error":"late","message":""})"},
      {"403 without slug", "POST", "/api/v1/comments", Answer(403, "nope"), reply, "error: Backend returned 403: nope"},
      {"message rule", "POST", "/api/v1/comments", Answer::json(500, R"({"message":"Broken"})"), reply,
       "error: Broken"},
      {"reply 200 not accepted", "POST", "/api/v1/comments", Answer{200, "{}"}, reply,
       "error: Backend returned HTTP 200: {}"},
      {"delete 204", "DELETE", "/api/v1/comment", Answer(204), del, "ok"},
      {"delete 404 fails", "DELETE", "/api/v1/comment", Answer(404, "gone"), del,
       "error: Backend returned HTTP 404: gone"},
      {"owner token", "POST", "/api/v1/comments/owner-token", Answer::json(200, R"({"token":"tk","expires_in":60})"),
       owner, "tk 60"},
      {"owner token undecodable", "POST", "/api/v1/comments/owner-token", Answer{200, R"({"token":5})"}, owner,
       "error: Decoding response: …"},
  };
  check(cases);
}

TEST_F(PublicURLCallsTest, PublishUploadsArchiveWithoutAccountKey) {
  const char bytes[] = "\x1f\x8b\x08\x00 archive bytes";
  const std::string archive(bytes, sizeof bytes - 1);
  auto created = run(client->createSnapshot(surface::withSurface(Context(), surface::kApp), key, "t.test",
                                           static_cast<std::int64_t>(archive.size()), 1));
  ASSERT_TRUE(hasPrefix(created.uploadURL, fake.baseURL() + "/upload/"));
  run(client->uploadSnapshotArchive(Context(), created.uploadURL, archive));
  EXPECT_EQ(run(client->commitSnapshot(Context(), key, "t.test", created.version)), "2026-01-02T03:04:05Z");

  ASSERT_EQ(fake.uploads().size(), 1u);
  EXPECT_EQ(fake.uploads()[0], archive);
  auto put = fake.requests().at(1);
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.header("Content-Type"), "application/gzip");
  EXPECT_FALSE(put.hasHeader("Authorization"));
  EXPECT_FALSE(hasPrefix(put.header("User-Agent"), "wendrift-daemon/"));

  // The token was for one upload only.
  EXPECT_TRUE(hasPrefix(failure(client->uploadSnapshotArchive(Context(), created.uploadURL, archive)),
                        "Snapshot upload failed (HTTP 403): "));
}

TEST_F(PublicURLCallsTest, UploadAnswersAndRefusedURLs) {
  struct {
    Answer answer;
    std::string want;
  } cases[] = {
      {Answer(201), ""},
      {Answer(204), ""},
      {Answer(302).header("Location", "https://elsewhere.test/"), "Snapshot upload failed (HTTP 302): "},
      {Answer(507, "disk full"), "Snapshot upload failed (HTTP 507): disk full"},
  };
  for (auto& c : cases) {
    fake.on("PUT", "/upload", c.answer);
    EXPECT_EQ(failure(client->uploadSnapshotArchive(Context(), fake.issueUploadURL(), "gz")), c.want);
  }
  EXPECT_EQ(fake.requests().size(), 4u);  // the redirect was not followed

  std::string plain = "http://127.0.0.1:" + std::to_string(fake.port()) + "/upload/x";
  EXPECT_EQ(failure(client->uploadSnapshotArchive(Context(), plain, "gz")),
            "Snapshot upload URL must use https: \"" + plain + "\"");
  EXPECT_TRUE(hasPrefix(failure(client->uploadSnapshotArchive(Context(), "::not a url", "gz")), "parse \"::not a url\": "));
  std::shared_ptr<Error> err;
  EXPECT_TRUE(hasPrefix(failure(client->uploadSnapshotArchive(Context(), "https://127.0.0.1:1/upload/x", "gz"), &err),
                        "Can't reach Wendrift. Check your internet connection.: Put "));
  EXPECT_TRUE(is(*err, kErrBackendUnreachable));
}

}  // namespace
}  // namespace wendrift::tunnel
