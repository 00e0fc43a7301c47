/*
 * Tests the joining of requests and responses, each filter field and the status matcher. Small
 * builders supply captures with fixed defaults, so a test sets only the fields it is about. Row
 * selection is compared by id, and the row contents by their exact JSON text.
 */
#include "inspectorexport/join.hpp"

#include <cstdlib>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"

namespace wendrift::inspectorexport {
namespace {

using models::CapturedRequest;
using models::CapturedResponse;
using namespace std::chrono;

// The path carries a query and the timestamp 900 extra milliseconds so that each row also proves
// both are dropped.
CapturedRequest req(std::string id, std::string method = "GET", std::string host = "localhost:3000") {
  CapturedRequest r;
  r.id = std::move(id);
  r.method = std::move(method);
  r.host = std::move(host);
  r.path = "/p?q=1";
  r.timestamp = Time(seconds(1700000000)) + milliseconds(900);
  return r;
}

CapturedResponse resp(std::string id, int status) {
  CapturedResponse r;
  r.requestId = std::move(id);
  r.statusCode = status;
  return r;
}

std::vector<std::string> ids(const std::vector<Summary>& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(JoinExchanges, BuildsRowsFromRequestAndResponse) {
  // The expected times end in Z, so the process zone is set to UTC for this test. tzset makes the
  // C library pick up the change, here and again after the variable is removed.
  setenv("TZ", "UTC", 1);
  tzset();
  auto rq = req("a", "POST");
  rq.originalHost = "app.example.test";
  rq.projectId = "p";
  rq.bodySize = 12;
  rq.isReplayed = true;
  auto rs = resp("a", 201);
  // One nanosecond short of 2 ms, so the expected duration_ms of 1 shows truncation, not rounding.
  rs.duration = nanoseconds(1999999);
  rs.bodySize = 10;
  rs.bodyBytes = 4096;
  auto first = resp("a", 500);  // an earlier response with the same id loses

  // Request "b" has no response, which checks the zero defaults and the absent project_id and
  // replayed keys.
  auto rows = joinExchanges({rq, req("b")}, {first, rs}, {});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json::write(boost::json::value_from(rows[0])),
            R"({"id":"a","method":"POST","status":201,"path":"/p","host":"app.example.test","project_id":"p",)"
            R"("duration_ms":1,"req_bytes":12,"resp_bytes":4096,"replayed":true,"time":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(json::write(boost::json::value_from(rows[1])),
            R"({"id":"b","method":"GET","status":0,"path":"/p","host":"localhost:3000","duration_ms":0,)"
            R"("req_bytes":0,"resp_bytes":0,"time":"2023-11-14T22:13:20Z"})");

  // With bodyBytes at 0 the size falls back to bodySize, here 10.
  rs.bodyBytes = 0;
  EXPECT_EQ(joinExchanges({rq}, {rs}, {})[0].respBytes, 10);
  unsetenv("TZ");
  tzset();
}

// Even ids are GET and odd ids POST. With a limit of 2 and "post", r0 and r2 are passed over
// without using up the limit, which leaves r1 and r3.
TEST(JoinExchanges, LastKeepsTheFirstMatchingRows) {
  std::vector<CapturedRequest> reqs;
  for (int i = 0; i < 20; ++i) reqs.push_back(req("r" + std::to_string(i), i % 2 ? "POST" : "GET"));
  EXPECT_EQ(joinExchanges(reqs, {}, {.last = 0}).size(), 20u);
  EXPECT_EQ(ids(joinExchanges(reqs, {}, {.last = 5})), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
  EXPECT_EQ(ids(joinExchanges(reqs, {}, {.last = 2, .method = "post"})), (std::vector<std::string>{"r1", "r3"}));
  EXPECT_TRUE(joinExchanges({}, {}, {.last = 3}).empty());
}

TEST(JoinExchanges, FiltersHostProjectAndMethod) {
  auto local = req("local", "GET", "localhost:3000");
  local.originalHost = "myapp.local";
  auto other = req("other", "DELETE", "127.0.0.1:8080");
  other.projectId = "proj";
  std::vector<CapturedRequest> reqs{local, other};

  // Host ignores case and accepts part of the name, whereas the project check below fails on a
  // mere change of case.
  EXPECT_EQ(ids(joinExchanges(reqs, {}, {.host = "MYAPP"})), std::vector<std::string>{"local"});
  EXPECT_TRUE(joinExchanges(reqs, {}, {.host = "localhost"}).empty());  // original host wins
  EXPECT_EQ(ids(joinExchanges(reqs, {}, {.project = "proj"})), std::vector<std::string>{"other"});
  EXPECT_TRUE(joinExchanges(reqs, {}, {.project = "PROJ"}).empty());
  EXPECT_EQ(ids(joinExchanges(reqs, {}, {.method = "delete"})), std::vector<std::string>{"other"});
  // The request "local" has no response, so its status is 0 and falls outside 400 to 499.
  EXPECT_EQ(ids(joinExchanges(reqs, {resp("other", 404)}, {.status = "4xx"})), std::vector<std::string>{"other"});
}

// Pairs on both sides of a range, such as 499 with 500, pin the limits of a class. "0204" matches
// because codes are compared as decimal numbers, while "2x" and "2xxx" are not three characters
// long and so fail as codes.
TEST(MatchStatus, ClassesAndExactCodes) {
  struct Case {
    int status;
    const char* filter;
    bool want;
  } cases[] = {
      {404, "", true},    {0, "", true},       {404, "4xx", true},  {499, "4xx", true},  {500, "4xx", false},
      {399, "4xx", false}, {0, "0xx", true},   {204, "2XX", true},  {204, "2xX", true},  {204, "204", true},
      {204, "+204", true}, {204, "0204", true}, {204, "205", false}, {204, "abc", false}, {204, "2x", false},
      {204, "20x", false}, {204, " 204", false}, {204, "-204", false}, {204, "+-204", false}, {204, "2xxx", false},
  };
  for (auto& c : cases) EXPECT_EQ(matchStatus(c.status, c.filter), c.want) << c.status << " " << c.filter;
}

}  // namespace
}  // namespace wendrift::inspectorexport
