/*
 * Feeds plain and compressed bodies to prepareBody and its helpers and mostly compares whole
 * PreparedBody values, so a wrong original, flag or message fails as well. The compressed inputs
 * are made on the spot with zlib, in gzip, raw or zlib framing. The cases follow the order of the
 * work: decoding and its failures, the size cap, then JSON, images, long text and untyped bodies.
 * The byte classes and the size text are tested directly.
 */
#include "modules/inspector/body_display.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace wendrift::models {
// GoogleTest finds PrintTo through argument-dependent lookup, so it must stand in PreparedBody's
// own namespace. Both texts are cut to 200 bytes, since some bodies here are very long.
void PrintTo(const PreparedBody& b, std::ostream* os) {
  *os << "{type=" << b.type << " content=" << ::testing::PrintToString(b.content.substr(0, 200))
      << " original=" << ::testing::PrintToString(b.originalContent.substr(0, 200)) << " error=" << b.error
      << " message=" << b.errorMessage << "}";
}
}  // namespace wendrift::models

namespace wendrift::inspector {
namespace {

using models::Headers;
using models::PreparedBody;

// windowBits 31 gives gzip, -15 raw DEFLATE, 15 the zlib wrapper.
std::string compress(std::string_view data, int windowBits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH must reach the
  // end of the stream; the string is then cut to what was written.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string gzip(std::string_view data) { return compress(data, 31); }

// original stays empty for bodies whose content type says text; sniffed text repeats the content
// there.
PreparedBody text(std::string content, std::string original = "") { return {"text", content, original, false, ""}; }

// "br" fails for any body that has bytes, so a plain result shows that the coding was not acted
// on.
TEST(PrepareBody, EmptyBodyIsEmptyTextWithoutDecoding) {
  EXPECT_EQ(prepareBody("", {{"content-encoding", "br"}, {"content-type", "application/json"}}), text(""));
}

TEST(PrepareBody, ContentCodings) {
  const std::string plain = "hello world";
  // No content type is set, so decoded text is sniffed and also fills the original. Cutting at 12
  // bytes keeps the 10-byte gzip header and two bytes of data, which ends the stream early.
  struct Case {
    std::string name;
    std::string body;
    std::string encoding;
    PreparedBody want;
  } cases[] = {
      {"gzip", gzip(plain), "gzip", text(plain, plain)},
      {"upper-case gzip", gzip(plain), "GZIP", text(plain, plain)},
      {"two gzip members", gzip("hello ") + gzip("world"), "gzip", text(plain, plain)},
      {"raw deflate", compress(plain, -15), "deflate", text(plain, plain)},
      {"identity", plain, "identity", text(plain, plain)},
      {"a list stays undecoded", plain, "gzip, br", text(plain, plain)},
      {"br", gzip(plain), "br",
       {"error", "", "", true, "decompression failed (br): Brotli decompression not supported"}},
      {"truncated gzip", gzip(plain).substr(0, 12), "gzip",
       {"error", "", "", true, "decompression failed (gzip): unexpected EOF"}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(prepareBody(c.body, {{"content-encoding", c.encoding}}), c.want) << c.name;
  }
}

TEST(PrepareBody, UndecodableStreamsGiveTheErrorForm) {
  // In the last pair a complete gzip member is followed by bytes that do not start another one, so
  // the whole body is refused and the decoded "x" is not returned.
  for (auto [body, encoding] : {std::pair{compress("x", 15), "deflate"},  // zlib wrapper is not raw DEFLATE
                                std::pair{std::string("not gzip at all"), "gzip"},
                                std::pair{gzip("x") + "garbage", "gzip"}}) {
    auto got = prepareBody(body, {{"content-encoding", encoding}});
    EXPECT_EQ(got.type, "error") << encoding;
    EXPECT_TRUE(got.error);
    // rfind with position 0 tests for a prefix. The rest of the message comes from the decoder and
    // is left open.
    EXPECT_EQ(got.errorMessage.rfind("decompression failed (" + std::string(encoding) + "): ", 0), 0u)
        << got.errorMessage;
    EXPECT_TRUE(got.content.empty());
  }
}

TEST(PrepareBody, DecodingStopsAtTheSizeCap) {
  // 8 MiB of zeros shrink to less than 64 KiB, so the input is small and only the cap on decoded
  // bytes can stop it.
  std::string bomb = gzip(std::string(8 << 20, '\0'));
  ASSERT_LT(bomb.size(), 64u << 10);
  // 1 << 20 is 1048576, the number expected in the message.
  auto got = prepareBody(bomb, {{"content-encoding", "gzip"}}, 1 << 20);
  EXPECT_EQ(got.type, "error");
  EXPECT_EQ(got.errorMessage, "decompression failed (gzip): gzip: decoded body exceeds 1048576 bytes");
  // Exactly at the cap still decodes.
  EXPECT_EQ(decompressBody(gzip(std::string(1000, 'a')), "gzip", 1000), std::string(1000, 'a'));
  EXPECT_THROW(decompressBody(gzip(std::string(1001, 'a')), "gzip", 1000), Error);
}

TEST(PrepareBody, JsonIsReindentedKeepingNumbersAndStrings) {
  // The spelling 1.50e+2 and the escape for the accented letter must survive, so the text may be
  // re-indented but not rewritten from parsed values. The leading space goes and the final newline
  // stays.
  std::string raw = " {\"n\":1.50e+2,\"s\":\"\\u00e9<&\",\"e\":{},\"a\":[]}\n";
  auto got = prepareBody(gzip(raw), {{"content-encoding", "gzip"}, {"content-type", "application/json; charset=utf-8"}});
  EXPECT_EQ(got, (PreparedBody{"json",
                               "{\n  \"n\": 1.50e+2,\n  \"s\": \"\\u00e9<&\",\n  \"e\": {},\n  \"a\": []\n}\n",
                               raw, false, ""}));
}

TEST(PrepareBody, InvalidJsonUnderAJsonTypeIsTextWithAnError) {
  // application/problem+json counts as JSON because the type is searched for "json" anywhere.
  EXPECT_EQ(prepareBody("{nope", {{"content-type", "application/problem+json"}}),
            (PreparedBody{"text", "{nope", "{nope", true, "invalid JSON"}));
}

TEST(PrepareBody, ImagesBecomeDataUrls) {
  // This type contains "xml" too, so the case fails if the text check runs before the image check.
  EXPECT_EQ(prepareBody("<svg/>", {{"content-type", "image/svg+xml"}}).content, "data:image/svg+xml;base64,PHN2Zy8+");
  // The explicit length 5 keeps the NUL byte, at which a plain C string would end. The type is
  // also lowered and loses its parameter and the blank before it.
  EXPECT_EQ(prepareBody(std::string("\x89PNG\0", 5), {{"content-type", "IMAGE/PNG ; charset=binary"}}),
            (PreparedBody{"image", "data:image/png;base64,iVBORwA=", "", false, ""}));
}

TEST(PrepareBody, LongTextIsCutWithANote) {
  std::string body(600000, 'x');
  auto got = prepareBody(body, {{"content-type", "text/plain"}});
  // 600000 / 1024 is about 585.9, shown as 586 KB.
  EXPECT_EQ(got, text(std::string(512000, 'x') + "\n\n... showing first 500KB of 586 KB"));
  // A body of exactly the limit is shown whole and without a note.
  EXPECT_EQ(prepareBody(std::string(512000, 'y'), {{"content-type", "text/css"}}), text(std::string(512000, 'y')));
}

TEST(PrepareBody, UntypedBodiesAreSniffed) {
  // Broken JSON is an error only under a JSON type; here it is ordinary text.
  EXPECT_EQ(prepareBody("[1,2", {}), text("[1,2", "[1,2"));
  EXPECT_EQ(prepareBody("[1,2]", {}), (PreparedBody{"json", "[\n  1,\n  2\n]", "[1,2]", false, ""}));

  // The sniffing window covers indexes 0 to 511, so a NUL at 511 makes the body binary while one
  // at 512 goes unseen.
  std::string nulAt511(600, 'a');
  nulAt511[511] = '\0';
  EXPECT_EQ(prepareBody(nulAt511, {{"content-type", "application/octet-stream"}}),
            (PreparedBody{"binary", "(600 bytes)", nulAt511, false, ""}));
  std::string nulAt512(600, 'a');
  nulAt512[512] = '\0';
  EXPECT_EQ(prepareBody(nulAt512, {}), text(nulAt512, nulAt512));
}

TEST(IsLikelyText, ControlBytesOutsideWhiteSpaceAndEscapeAreBinary) {
  for (int c = 0; c < 256; ++c) {
    // Byte 127 and everything from 128 up count as text, which lets UTF-8 through.
    bool text = c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 27 || c >= 32;
    EXPECT_EQ(isLikelyText(std::string(1, static_cast<char>(c))), text) << c;
  }
}

TEST(FormatSize, UnitsAndHalfToEvenRounding) {
  // 1536 / 1024 = 1.5 and 2560 / 1024 = 2.5 both give 2, as ties go to the even number. The unit
  // is chosen before rounding, so 1048575 reads 1024 KB and not 1.0 MB.
  for (auto [n, want] : {std::pair<std::int64_t, const char*>{0, "0 bytes"}, {1023, "1023 bytes"}, {1024, "1 KB"},
                         {1536, "2 KB"}, {2560, "2 KB"}, {1048575, "1024 KB"}, {1048576, "1.0 MB"},
                         {10485760, "10.0 MB"}, {12582912, "12.0 MB"}}) {
    EXPECT_EQ(formatSize(n), want) << n;
  }
}

}  // namespace
}  // namespace wendrift::inspector
