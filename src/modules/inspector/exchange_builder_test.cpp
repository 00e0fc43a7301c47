/*
 * Checks the exchange builder against an in-memory body store, so no capture store or disk is
 * involved. The first test follows a full request and response through the builder, the second
 * covers the public address, and the third is a table of bodies that end up empty, as a note or as
 * base64. Bodies are compared as whole structs, so a field filled by mistake fails a case as
 * surely as a wrong one.
 */
#include "modules/inspector/exchange_builder.hpp"

#include <cstdlib>
#include <map>

#include <zlib.h>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace wendrift::inspector {
namespace {

using inspectorexport::Body;
using models::CapturedRequest;
using models::CapturedResponse;
using namespace std::chrono;

// Compresses in one call: deflateBound sizes the buffer for the worst case, so a single Z_FINISH
// is enough, and total_out then cuts the string to the bytes written. Window bits 31 are 15 for
// the largest window plus 16, which makes zlib write a gzip header and trailer instead of its own.
std::string gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  // zlib declares next_in without const by default, though deflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The loader holds a pointer to this store, not a copy of the map, so the store must outlive it
// and bodies added later are found too.
struct Store {
  std::map<std::string, std::string> bodies;
  BodyLoader loader() const {
    return [this](const std::string& key) -> std::optional<std::string> {
      auto it = bodies.find(key);
      if (it == bodies.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Pins the local time zone to UTC, because the expected timestamps end in "Z" and must not depend
// on the machine.
class ExchangeBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library rereads TZ on this call; setting the variable alone need not change a zone
    // already loaded.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(ExchangeBuilder, BuildsRequestAndResponseFromRecords) {
  CapturedRequest rq;
  rq.id = "0123456789abcdef0123456789abcdef";
  rq.projectId = "p";
  rq.serviceId = "s";
  rq.endpointIdx = 0;
  rq.method = "POST";
  rq.url = "http://localhost:3000/api?x=1";
  rq.host = "localhost:3000";
  rq.originalHost = "app.example.test";
  rq.path = "/api?x=1";
  rq.ip = "10.0.0.9";
  rq.headers = {{"content-type", "application/json"}, {"host", "localhost:3000"}};
  rq.bodySize = 7;
  rq.isBodySaved = true;
  // The extra 250 ms must vanish from the text, which is expected to end in ":20Z".
  rq.timestamp = Time(seconds(1700000000)) + milliseconds(250);
  CapturedResponse rs;
  rs.requestId = rq.id;
  // Not a registered HTTP status, so this shows that the status text also covers 499.
  rs.statusCode = 499;
  // Mixed case on purpose: the encoding must be matched without regard to case, and the MIME type
  // must come out as written.
  rs.headers = {{"content-encoding", "GZIP"}, {"content-type", "Application/JSON; charset=utf-8"}};
  // The "1.0" would show a body that was parsed and written again, since the text has to stay
  // exactly as sent.
  std::string json = "{\"ok\":1.0}";
  Store store;
  store.bodies[rq.id] = "{\"a\":1}";
  store.bodies["resp:" + rq.id] = gzip(json);
  // The recorded size is the compressed one, while the body expected below has the length of the
  // decoded JSON.
  rs.bodySize = static_cast<std::int64_t>(store.bodies["resp:" + rq.id].size());
  rs.bodyBytes = rs.bodySize;
  rs.isBodySaved = true;
  // One nanosecond short of 2 ms, so rounding up instead of cutting off would be noticed.
  rs.duration = nanoseconds(1999999);
  rs.timestamp = Time(seconds(1700000001));

  auto ex = buildExchange(rq, &rs, store.loader(), {});
  EXPECT_EQ(ex.id, rq.id);
  EXPECT_EQ(ex.projectId, "p");
  EXPECT_EQ(ex.serviceId, "s");
  EXPECT_EQ(ex.request.publicUrl, "https://app.example.test/api?x=1");
  EXPECT_EQ(ex.request.publicHost, "app.example.test");
  EXPECT_EQ(ex.request.timestamp, "2023-11-14T22:13:20Z");
  EXPECT_EQ(ex.request.headers, rq.headers);
  EXPECT_EQ(ex.request.body, (Body{true, true, "json", "application/json", 7, "{\"a\":1}", "", false, ""}));
  ASSERT_TRUE(ex.response);
  EXPECT_EQ(ex.response->statusText, "Client Closed Request");
  EXPECT_EQ(ex.response->durationMs, 1);
  EXPECT_EQ(ex.response->timestamp, "2023-11-14T22:13:21Z");
  // Decoded, classified by the lower-cased type, MIME in its own case.
  EXPECT_EQ(ex.response->body, (Body{true, true, "json", "Application/JSON", static_cast<std::int64_t>(json.size()),
                                     json, "", false, ""}));

  // A null response leaves the optional unset rather than holding an empty response.
  EXPECT_FALSE(buildExchange(rq, nullptr, store.loader(), {}).response);
}

TEST_F(ExchangeBuilder, PublicUrlNeedsAnOriginalHost) {
  CapturedRequest rq;
  rq.path = "/x";
  EXPECT_EQ(publicUrl(rq), "");
  rq.originalHost = "h.test";
  EXPECT_EQ(publicUrl(rq), "https://h.test/x");
  rq.headers = {{"x-forwarded-proto", "http"}};
  EXPECT_EQ(publicUrl(rq), "http://h.test/x");
  // An empty header counts like a missing one and falls back to https.
  rq.headers = {{"x-forwarded-proto", ""}};
  EXPECT_EQ(publicUrl(rq), "https://h.test/x");
}

TEST_F(ExchangeBuilder, BodiesThatCannotBeShownBecomeNotes) {
  Store store;
  // Six bytes are two full groups of three, so the base64 "iVBORw0K" has no padding.
  store.bodies["png"] = std::string("\x89PNG\r\n", 6);
  // The length is given because a string built from the bare literal would end at the leading zero
  // byte.
  store.bodies["bin"] = std::string("\x00\x01\x02", 3);
  store.bodies["big"] = std::string(kMaxEmbeddedBinary + 1, '\0');
  // 2097152 is 3 * 699050 + 2, so the expected base64 is 699050 groups of "AAAA" and then "AAA="
  // for the last two zero bytes.
  store.bodies["limit"] = std::string(kMaxEmbeddedBinary, '\0');
  // Plain text stored under an encoding it does not have, to make decoding fail.
  store.bodies["br"] = "whatever";
  // Stands for a loader that throws; the result must match that of a body that is simply gone.
  auto failing = [](const std::string& key) -> std::optional<std::string> {
    if (key == "unreadable") throw Error("read inspector/x.body: permission denied");
    return std::nullopt;
  };
  const models::Headers png{{"content-type", "image/png; q=1"}};
  const models::Headers octets{{"content-type", "application/octet-stream"}};
  const BuildOptions har{.har = true};

  // The bodies are built while the table is initialised, so the stores and loaders above have to
  // be ready before it.
  struct Case {
    std::string name;
    Body got;
    Body want;
  } cases[] = {
      {"empty", buildBody("x", 0, true, {}, store.loader(), {}), Body{false, false, "empty", "", 0, "", "", false, ""}},
      {"not captured", buildBody("x", 12582912, false, {}, store.loader(), {}),
       Body{true, false, "", "", 12582912, "", "", true, "12.0 MB not captured (exceeds 10.0 MB cap)"}},
      {"not captured, smaller cap", buildBody("x", 12582912, false, {}, store.loader(), {.maxBodySize = 1048576}),
       Body{true, false, "", "", 12582912, "", "", true, "12.0 MB not captured (exceeds 1.0 MB cap)"}},
      {"evicted", buildBody("gone", 10, true, {}, store.loader(), {}),
       Body{true, false, "", "", 10, "", "", false, "body unavailable"}},
      {"unreadable", buildBody("unreadable", 10, true, {}, failing, {}),
       Body{true, false, "", "", 10, "", "", false, "body unavailable"}},
      {"undecodable", buildBody("br", 8, true, {{"content-encoding", "BR"}, {"content-type", "text/html"}},
                                store.loader(), har),
       Body{true, true, "binary", "text/html", 8, "", "", false, "could not decode body (br)"}},
      {"image", buildBody("png", 6, true, png, store.loader(), {}),
       Body{true, true, "image", "image/png", 6, "", "", false, "image body (image/png, 6 bytes)"}},
      {"image in HAR", buildBody("png", 6, true, png, store.loader(), har),
       Body{true, true, "image", "image/png", 6, "", "iVBORw0K", false, "image body (image/png, 6 bytes)"}},
      {"binary", buildBody("bin", 3, true, octets, store.loader(), {}),
       Body{true, true, "binary", "application/octet-stream", 3, "", "", false, "binary body (3 bytes)"}},
      {"binary at the embed limit", buildBody("limit", kMaxEmbeddedBinary, true, octets, store.loader(), har),
       Body{true, true, "binary", "application/octet-stream", kMaxEmbeddedBinary, "",
            std::string(kMaxEmbeddedBinary / 3 * 4, 'A') + "AAA=", false, "binary body (2.0 MB)"}},
      {"binary over the embed limit", buildBody("big", kMaxEmbeddedBinary + 1, true, octets, store.loader(), har),
       Body{true, true, "binary", "application/octet-stream", kMaxEmbeddedBinary + 1, "", "", false,
            "binary body too large to embed (2.0 MB)"}},
  };
  // The case name goes into the failure message, as all cases share this one line.
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace wendrift::inspector
