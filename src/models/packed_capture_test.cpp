/*
 * Checks that records packed into one allocation come back unchanged, and how the builder orders,
 * lowers, joins and replaces headers. The RecordText tests drive RecordTextBuilder directly and
 * read the result through its accessors; the PackedRecords test goes through pack() and unpack().
 * The builder holds views only, so the texts handed to it, another record included, must live
 * until build() returns.
 */
#include "models/packed_capture.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "base/time.hpp"

namespace wendrift::models {
namespace {

TEST(RecordText, AnEmptyOneHasNoFieldsNorHeaders) {
  RecordText t;
  EXPECT_EQ(t.fieldCount(), 0u);
  EXPECT_EQ(t.field(0), "");
  EXPECT_EQ(t.headerCount(), 0u);
  EXPECT_EQ(t.header("host"), std::nullopt);
  EXPECT_TRUE(t.headers().empty());
  // Equality compares the stored bytes, so an empty build must leave them empty rather than write
  // two zero counts.
  EXPECT_EQ(RecordTextBuilder().build(), t) << "nothing to hold, nothing allocated";
}

TEST(RecordText, FieldsKeepTheirOrderAndEmptyOnes) {
  RecordTextBuilder b;
  b.field("abc");
  b.field("");
  // Two parts make one field, so the count below stays at three.
  b.field("http://x", "/path");
  auto t = b.build();
  ASSERT_EQ(t.fieldCount(), 3u);
  EXPECT_EQ(t.field(0), "abc");
  EXPECT_EQ(t.field(1), "");
  EXPECT_EQ(t.field(2), "http://x/path");
  EXPECT_EQ(t.field(3), "") << "past the last field";
  EXPECT_EQ(t.headerCount(), 0u);
}

// As a map of lower-cased names joins them: byte order of the lower-cased
// names, repeated names joined in the order they came, whatever their case.
TEST(RecordText, HeadersAreLowerCasedSortedAndJoinedInArrivalOrder) {
  RecordTextBuilder b;
  b.field("id");
  Headers want;
  // A deque keeps its elements in place as it grows at the end; a vector would move the strings
  // and leave the builder's views dangling.
  std::deque<std::string> texts;  // the builder views them until it builds
  auto add = [&](std::string name, std::string value) {
    b.header(texts.emplace_back(name), texts.emplace_back(value));
    std::string lower;
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    auto [it, inserted] = want.try_emplace(lower, value);
    if (!inserted) it->second += ", " + value;
  };
  // 41 headers under 17 names, values counting down: x-field-6 collects "40, 23, 6". With the
  // seven below that makes 48 entries, past the 24 the builder keeps inline.
  for (int i = 40; i >= 0; --i) add("X-Field-" + std::to_string(i % 17), std::to_string(i));
  add("Content-Type", "text/plain");
  add("x-REPEATED", "first");
  add("Accept", "");
  add("X-Repeated", "second");
  // An underscore sorts before lower-case letters but after upper-case ones, so "_under" comes
  // first and "Zeta" last only if names are lowered before they are compared.
  add("_under", "u");
  add("Zeta", "z");
  add("content-type", "again");
  auto t = b.build();
  EXPECT_EQ(t.headers(), want);
  ASSERT_EQ(t.headerCount(), want.size());
  std::size_t i = 0;
  for (auto& [name, value] : want) {
    EXPECT_EQ(t.headerName(i), name);
    EXPECT_EQ(t.headerValue(i), value);
    EXPECT_EQ(t.header(name), std::optional<std::string_view>(value)) << name;
    ++i;
  }
  EXPECT_EQ(t.header("accept"), std::optional<std::string_view>("")) << "present, and empty";
  EXPECT_EQ(t.header("Accept"), std::nullopt) << "looked up by the lower-case name";
  EXPECT_EQ(t.header("x-field"), std::nullopt);
  EXPECT_EQ(t.field(0), "id");
}

// Only A to Z are lowered, wherever they stand in a name: the neighbours
// of the letters and bytes past ASCII stay as they are.
TEST(RecordText, OnlyAsciiLettersAreLowered) {
  // The first eight bytes, which the sort prefix covers, hold A, Z, a, z and the characters next
  // to them. The bytes c1 and da after them are A and Z with the high bit set.
  const std::string name = "@AZ[`az{\xc1\xda\x80\xff-Mixed-CASE-Tail";
  RecordTextBuilder b;
  b.header(name, "v");
  auto t = b.build();
  std::string want = name;
  for (char& c : want)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  ASSERT_EQ(t.headerCount(), 1u);
  EXPECT_EQ(t.headerName(0), want);
}

TEST(RecordText, ASetHeaderReplacesWhatCameBefore) {
  RecordTextBuilder b;
  b.header("Host", "a");
  b.header("X-Tag", "1");
  b.header("host", "b");
  // Drops "a" and "b", which came under other spellings of the name; "d" comes later and is
  // joined, giving "c, d".
  b.setHeader("HOST", "c");
  b.header("Host", "d");
  // With nothing to replace, it is a plain addition.
  b.setHeader("transfer-encoding", "chunked");
  auto t = b.build();
  EXPECT_EQ(t.headers(), (Headers{{"host", "c, d"}, {"transfer-encoding", "chunked"}, {"x-tag", "1"}}));
}

TEST(RecordText, OneRecordsHeadersWithMoreAdded) {
  RecordTextBuilder first;
  first.field("id");
  first.header("Content-Length", "3");
  first.header("Server", "s");
  auto t = first.build();

  RecordTextBuilder again;
  again.fieldsOf(t);
  again.headersOf(t);
  // Copying a single record must reproduce it byte for byte, since equality covers counts, ends
  // and texts.
  EXPECT_EQ(again.build(), t);

  RecordTextBuilder more;
  more.fieldsOf(t);
  more.headersOf(t);
  more.setHeader("transfer-encoding", "chunked");
  // Lands on a name copied from the record, so the copied headers have to be merged with the added
  // ones, the copied value first.
  more.header("Server", "t");
  auto u = more.build();
  EXPECT_EQ(u.field(0), "id");
  EXPECT_EQ(u.headers(), (Headers{{"content-length", "3"}, {"server", "s, t"}, {"transfer-encoding", "chunked"}}));
}

// Records that come as maps keep their names as they are.
TEST(PackedRecords, UnpackGivesBackWhatWasPacked) {
  CapturedRequest rq;
  rq.id = "0123456789abcdef0123456789abcdef";
  rq.projectId = "p";
  rq.serviceId = "s";
  rq.endpointIdx = 3;
  rq.method = "POST";
  rq.url = "http://localhost:3000/a?b=c";
  rq.host = "localhost:3000";
  rq.originalHost = "shop.local";
  rq.path = "/a?b=c";
  rq.ip = "10.0.0.1";
  // Listed in byte order, where upper case precedes lower. "Odd-Case" would come back as
  // "odd-case" if packing a map lowered its names.
  rq.headers = {{"Odd-Case", "kept"}, {"content-type", "text/plain"}, {"x-empty", ""}};
  rq.bodySize = 12;
  rq.isBodySaved = true;
  rq.isReplayed = true;
  rq.timestamp = now();
  auto packed = PackedRequest::pack(rq);
  EXPECT_EQ(packed.id(), rq.id);
  EXPECT_EQ(packed.unpack(), rq);
  // A default record has only empty texts, which must come back as empty fields.
  EXPECT_EQ(PackedRequest::pack(CapturedRequest{}).unpack(), CapturedRequest{});

  CapturedResponse rs;
  rs.requestId = rq.id;
  rs.statusCode = 201;
  rs.headers = {{"content-length", "2"}};
  rs.bodySize = 2;
  // Differs from bodySize so that mixing up the two sizes would show.
  rs.bodyBytes = 5;
  rs.isBodySaved = true;
  rs.duration = std::chrono::milliseconds(7);
  rs.timestamp = now();
  auto packedResponse = PackedResponse::pack(rs);
  EXPECT_EQ(packedResponse.requestId(), rq.id);
  EXPECT_EQ(packedResponse.unpack(), rs);
  EXPECT_EQ(PackedResponse::pack(CapturedResponse{}).unpack(), CapturedResponse{});
}

}  // namespace
}  // namespace wendrift::models
