/*
 * Pins the JSON form of the captured records, the rules for request ids and the JSON form of a
 * prepared body. The JSON tests build a record, compare its exact text and read it back into an
 * equal record. Times are written with the local offset, so a fixture fixes the process time zone
 * before each of those tests and removes it afterwards. The id tests draw from process-wide state,
 * which is why one of them forks.
 */
#include "models/captured.hpp"

#include <cstdlib>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "models/prepared_body.hpp"

namespace wendrift::models {
namespace {

using namespace std::chrono;
namespace bj = boost::json;

class CapturedJson : public ::testing::Test {
 protected:
  void SetUp() override { useZone("UTC"); }
  // TZ belongs to the whole process, so a zone left set here would change the times written by
  // later tests.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  static void useZone(const char* tz) {
    // Changing the variable is not enough: tzset makes the C library read it again.
    setenv("TZ", tz, 1);
    tzset();
  }
  static Time at(long long secs, long long nanos) { return Time(seconds(secs)) + nanoseconds(nanos); }
};

TEST_F(CapturedJson, FullRequestInDeclaredOrderWithSortedHeaders) {
  CapturedRequest r;
  r.id = "0123456789abcdef0123456789abcdef";
  r.projectId = "p1";
  r.serviceId = "s1";
  r.endpointIdx = 2;
  r.method = "POST";
  r.url = "http://localhost:3000/a?b=<1>";
  r.host = "localhost:3000";
  r.originalHost = "app.example.test";
  r.path = "/a?b=<1>";
  r.ip = "10.0.0.1";
  // Given out of order on purpose; the map sorts them, so "accept" comes before "accept-encoding"
  // and "x-b" last.
  r.headers = {{"x-b", "2"}, {"accept", "*/*"}, {"accept-encoding", "gzip"}};
  r.bodySize = 5;
  r.isBodySaved = true;
  r.isReplayed = true;
  r.timestamp = at(1700000000, 120000000);
  EXPECT_EQ(json::write(bj::value_from(r)),
            R"({"id":"0123456789abcdef0123456789abcdef","project_id":"p1","service_id":"s1","endpoint_idx":2,)"
            R"("method":"POST","url":"http://localhost:3000/a?b=\u003c1\u003e","host":"localhost:3000",)"
            R"("original_host":"app.example.test","path":"/a?b=\u003c1\u003e","ip":"10.0.0.1",)"
            R"("headers":{"accept":"*/*","accept-encoding":"gzip","x-b":"2"},"body_size":5,"is_body_saved":true,)"
            R"("is_replayed":true,"timestamp":"2023-11-14T22:13:20.12Z"})");
}

TEST_F(CapturedJson, EmptyFieldsAreOmittedButRequiredOnesStay) {
  CapturedRequest r;
  r.id = "id";
  r.method = "GET";
  r.url = "http://x/";
  r.timestamp = at(1700000000, 0);
  // Empty texts, empty headers, a zero endpoint index and a false is_replayed vanish, while a zero
  // body_size and a false is_body_saved are still written.
  EXPECT_EQ(json::write(bj::value_from(r)),
            R"({"id":"id","method":"GET","url":"http://x/","body_size":0,"is_body_saved":false,)"
            R"("timestamp":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(json::write(bj::value_from(CapturedRequest{})),
            R"({"id":"","method":"","url":"","body_size":0,"is_body_saved":false,"timestamp":"0001-01-01T00:00:00Z"})");

  CapturedResponse resp;
  resp.requestId = "id";
  resp.statusCode = 200;
  resp.bodySize = 3;
  resp.bodyBytes = 12582912;
  // A duration is written as its bare count of nanoseconds, with no unit and no rounding to
  // milliseconds.
  resp.duration = nanoseconds(1999999);
  // One nanosecond past the second needs all nine fraction digits.
  resp.timestamp = at(1700000000, 1);
  EXPECT_EQ(json::write(bj::value_from(resp)),
            R"({"request_id":"id","status_code":200,"body_size":3,"body_bytes":12582912,"is_body_saved":false,)"
            R"("duration":1999999,"timestamp":"2023-11-14T22:13:20.000000001Z"})");
  resp.headers = {{"transfer-encoding", "chunked"}};
  // The searched text runs on into the next key, so it checks the position of the headers as well
  // as their content.
  EXPECT_NE(json::write(bj::value_from(resp)).find(R"("headers":{"transfer-encoding":"chunked"},"body_size")"),
            std::string::npos);
}

TEST_F(CapturedJson, TimesCarryTheLocalOffset) {
  // A POSIX rule rather than a zone name, so no zone database is needed. Summer time ends on the
  // last Sunday of October, so 14 November gets the standard offset: 22:13:20 UTC becomes
  // 23:13:20+01:00.
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  CapturedRequest r;
  r.timestamp = at(1700000000, 500000000);
  EXPECT_EQ(bj::value_from(r).at("timestamp"), "2023-11-14T23:13:20.5+01:00");
}

TEST_F(CapturedJson, ReadsBackWhatItWrites) {
  CapturedRequest r;
  r.id = "abc";
  r.endpointIdx = 3;
  r.method = "PUT";
  r.headers = {{"a", "1"}};
  r.bodySize = 1 << 20;
  r.isBodySaved = true;
  r.timestamp = at(1700000000, 123456789);
  EXPECT_EQ(bj::value_to<CapturedRequest>(bj::value_from(r)), r);
  // Keys omitted for being empty must come back as the same defaults, or this comparison fails.
  EXPECT_EQ(bj::value_to<CapturedRequest>(bj::value_from(CapturedRequest{})), CapturedRequest{});

  CapturedResponse resp;
  resp.requestId = "abc";
  resp.statusCode = 499;
  // 2^40 does not fit in 32 bits, so a narrowed count would not compare equal.
  resp.bodyBytes = 1LL << 40;
  resp.duration = nanoseconds(42);
  resp.timestamp = at(1, 0);
  EXPECT_EQ(bj::value_to<CapturedResponse>(bj::value_from(resp)), resp);

  // Absent keys keep zero values, unknown keys are ignored.
  auto partial = bj::value_to<CapturedResponse>(bj::parse(R"({"status_code":204,"extra":[1]})"));
  EXPECT_EQ(partial.statusCode, 204);
  EXPECT_TRUE(partial.requestId.empty());
  EXPECT_TRUE(isZero(partial.timestamp));
}

TEST_F(CapturedJson, WrongTypesFail) {
  // Each text breaks one rule: "yesterday" is a string but no time, 1.5 is a number but no
  // integer, and [1] is not an object at all.
  for (const char* text : {R"({"body_size":"1"})", R"({"headers":{"a":1}})", R"({"timestamp":"yesterday"})",
                           R"({"is_body_saved":1})", R"({"endpoint_idx":1.5})", R"([1])"}) {
    EXPECT_THROW(bj::value_to<CapturedRequest>(bj::parse(text)), Error) << text;
  }
}

TEST(RequestId, Is32LowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = generateRequestId();
    EXPECT_TRUE(isValidRequestId(id)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 100 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

// Ids are cut from a stock of random bytes drawn ahead: a forked child must
// draw its own instead of repeating the ones its parent hands out next.
TEST(RequestId, AForkedChildDoesNotRepeatItsParentsNextIds) {
  generateRequestId();  // the stock now holds ids not yet handed out
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the parent's exit handlers nor carries on
  // with the remaining tests.
  if (child == 0) {
    // Eight ids make 256 bytes, which fit in an empty pipe, so the child can write them before the
    // parent reads.
    std::string ids;
    for (int i = 0; i < 8; ++i) ids += generateRequestId();
    auto n = ::write(fds[1], ids.data(), ids.size());
    ::_exit(n == static_cast<ssize_t>(ids.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string fromChild(8 * 32, '\0');
  std::size_t got = 0;
  // A read may return only part of the data. The parent has closed its own write end, so a child
  // that dies early gives end of file here instead of a wait without end.
  while (got < fromChild.size()) {
    auto n = ::read(fds[0], fromChild.data() + got, fromChild.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, fromChild.size());
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) seen.insert(fromChild.substr(static_cast<std::size_t>(32 * i), 32));
  for (int i = 0; i < 8; ++i) seen.insert(generateRequestId());
  // Eight ids from each process: one shared id would leave at most 15.
  EXPECT_EQ(seen.size(), 16u);
}

TEST(RequestId, OnlyLowerHexOfTheRightLengthIsValid) {
  EXPECT_TRUE(isValidRequestId("0123456789abcdef0123456789abcdef"));
  // The path with "../" and the text with a leading slash are both 32 characters long, so they
  // fail on their characters and not on their length.
  for (const char* bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "0123456789ABCDEF0123456789abcdef", "../../../../../../../../etc/pass",
                          "/123456789abcdef0123456789abcdef", "resp_0123456789abcdef0123456789ab"}) {
    EXPECT_FALSE(isValidRequestId(bad)) << bad;
  }
}

TEST(PreparedBodyJson, ContentAlwaysWrittenErrorOnlyWhenSet) {
  // Both content keys stay even when empty, while a false error and an empty message are left out.
  EXPECT_EQ(json::write(bj::value_from(PreparedBody{"text", "", "", false, ""})),
            R"({"type":"text","content":"","original_content":""})");
  PreparedBody err{"error", "", "", true, "body not found"};
  EXPECT_EQ(json::write(bj::value_from(err)),
            R"({"type":"error","content":"","original_content":"","error":true,"error_message":"body not found"})");
  EXPECT_EQ(bj::value_to<PreparedBody>(bj::value_from(err)), err);
}

}  // namespace
}  // namespace wendrift::models
