/*
 * Builds records from Beast fields and a BodyCopy, unpacks them and compares the result with plain
 * values. Request records are checked field by field; response records are built both from ready
 * texts and from a header map. The map from recordedHeaders is first checked against literal
 * values, then serves as the reference for the packed texts. Each test picks the BodyCopy limit so
 * that the added bytes either fit or are cut.
 */
#include "forwarding/capture_record.hpp"

#include <gtest/gtest.h>

namespace wendrift::forwarding {
namespace {

namespace http = boost::beast::http;

TEST(CaptureRecord, RequestIsRecordedAsSent) {
  http::request_header<> sent;
  sent.method(http::verb::post);
  sent.target("/api/items?page=2");
  sent.set(http::field::host, "app.test:3000");
  sent.insert("X-Tag", "a");
  sent.insert("X-Tag", "b");
  sent.set(http::field::transfer_encoding, "chunked");
  // The limit of 8 leaves room for the 5 bytes of "hello", so the record below has bodySize 5 and
  // counts as saved.
  BodyCopy body(8);
  body.add("hello");
  Time start = now();
  RequestOrigin origin{"req-1", "p1", "s1", 2, "http://localhost:3000", "shop.local", "10.0.0.7", start};

  // Fields that went beside the head are recorded as its own.
  const ExtraField extra[] = {{"X-Forwarded-For", "10.0.0.7"}, {"X-Tag", "c"}};

  // The extra X-Tag joins after the head's own two values, giving "a, b, c", while
  // X-Forwarded-For, which the head lacks, gets an entry of its own.
  auto r = requestRecord(sent, origin, body, extra).unpack();
  EXPECT_EQ(r.id, "req-1");
  EXPECT_EQ(r.projectId, "p1");
  EXPECT_EQ(r.serviceId, "s1");
  EXPECT_EQ(r.endpointIdx, 2);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://localhost:3000/api/items?page=2");
  EXPECT_EQ(r.path, "/api/items?page=2");
  EXPECT_EQ(r.host, "app.test:3000");
  EXPECT_EQ(r.originalHost, "shop.local");
  EXPECT_EQ(r.ip, "10.0.0.7");
  EXPECT_EQ(r.timestamp, start);
  models::Headers expected{{"host", "app.test:3000"}, {"x-tag", "a, b, c"}, {"x-forwarded-for", "10.0.0.7"}};
  EXPECT_EQ(r.headers, expected) << "the request's transfer codings are not among its headers";
  EXPECT_EQ(r.bodySize, 5);
  EXPECT_TRUE(r.isBodySaved);
}

// Many fields, unknown names in mixed case, a name repeated apart from its
// first value: more than the builder keeps without allocating.
TEST(CaptureRecord, HeadersAreLowerCasedSortedAndJoinedInArrivalOrder) {
  http::fields f;
  // Counting down makes the arrival order differ from the order of the names, so a result that
  // merely kept arrival order would not be sorted.
  for (int i = 19; i >= 0; --i) f.insert("X-Field-" + std::to_string(i), std::to_string(i));
  f.insert("X-REPEATED", "first");
  f.set(http::field::content_type, "text/plain");
  f.insert("x-Repeated", "second");
  f.set(http::field::transfer_encoding, "chunked");
  f.insert(http::field::content_type, "again");

  auto headers = recordedHeaders(f, true);
  models::Headers expected{{"content-type", "text/plain, again"}, {"x-repeated", "first, second"}};
  for (int i = 0; i < 20; ++i) expected["x-field-" + std::to_string(i)] = std::to_string(i);
  EXPECT_EQ(headers, expected);
}

// The packed texts hold what the map of the same fields holds.
TEST(CaptureRecord, ResponseTextsHoldTheRecordedHeaders) {
  http::fields f;
  f.set(http::field::server, "nginx");
  f.insert("X-Multi", "1");
  f.set(http::field::content_length, "12");
  f.insert("x-multi", "2");
  f.set(http::field::transfer_encoding, "gzip, chunked");
  f.set(http::field::host, "kept.example");
  f.insert("Set-Cookie", "a=1");
  f.insert("Set-Cookie", "b=2");
  auto text = responseText("req-1", f);
  EXPECT_EQ(text.field(models::PackedResponse::kRequestId), "req-1");
  EXPECT_EQ(text.headers(), recordedHeaders(f, true));

  // The codings come back only through the third argument: the Transfer-Encoding field in f is
  // left out of the texts either way.
  auto withCodings = responseText("req-1", f, "gzip, chunked");
  auto want = recordedHeaders(f, true);
  want["transfer-encoding"] = "gzip, chunked";
  EXPECT_EQ(withCodings.headers(), want);

  BodyCopy body(8);
  body.add("abc");
  // The texts are moved into the record, so text must not be read after this line.
  auto r = responseRecord(std::move(text), 200, &body, std::chrono::steady_clock::now());
  EXPECT_EQ(r.requestId(), "req-1");
  EXPECT_EQ(r.unpack().headers, recordedHeaders(f, true));
  EXPECT_EQ(r.bodySize, 3);
  EXPECT_TRUE(r.isBodySaved);
}

// With a limit of 4 and 6 bytes added, bodySize is the 4 bytes kept and bodyBytes the 6 that
// passed.
TEST(CaptureRecord, ResponseCountsOnlyABodyItWasGiven) {
  BodyCopy body(4);
  body.add("abcdef");
  auto start = std::chrono::steady_clock::now();
  auto withBody = responseRecord("req-1", 200, {{"content-type", "text/plain"}}, &body, start).unpack();
  EXPECT_EQ(withBody.requestId, "req-1");
  EXPECT_EQ(withBody.statusCode, 200);
  EXPECT_EQ(withBody.bodySize, 4);
  EXPECT_EQ(withBody.bodyBytes, 6);
  EXPECT_FALSE(withBody.isBodySaved) << "a cut body is not saved";
  EXPECT_GE(withBody.duration.count(), 0);

  // A null body stands for an exchange without one, here a 101: both counts stay 0 and nothing is
  // marked saved.
  auto upgrade = responseRecord("req-2", 101, {}, nullptr, start).unpack();
  EXPECT_EQ(upgrade.bodySize, 0);
  EXPECT_EQ(upgrade.bodyBytes, 0);
  EXPECT_FALSE(upgrade.isBodySaved);
}

}  // namespace
}  // namespace wendrift::forwarding
