/*
 * Tests the shared text helpers, the render entry point and the details of each output format.
 * Fixtures supply complete exchanges, and each test changes the few fields it needs. Short outputs
 * are compared whole so that stray blank lines show up, while longer ones are searched for a
 * telling fragment or parsed back as JSON.
 */
#include "inspectorexport/render.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "inspectorexport/fixtures_test.hpp"
#include "inspectorexport/render_helpers.hpp"
#include "inspectorexport/renderers.hpp"

namespace wendrift::inspectorexport {
namespace {

namespace bj = boost::json;

TEST(CapText, CutsOnACharacterBoundary) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
    bool cut;
  } cases[] = {
      {"abc", 3, "abc", false},
      {"abcd", 3, "abc", true},
      {"ab\u20ac", 4, "ab", true},        // cut inside the three-byte character
      {"ab\u20ac", 5, "ab\u20ac", false},
      {"\u00e9\u00e9", 3, "\u00e9", true},
      {"", 0, "", false},
  };
  for (auto& c : cases) {
    auto got = capText(c.text, c.limit);
    EXPECT_EQ(got.text, c.want) << c.text << " at " << c.limit;
    EXPECT_EQ(got.cut, c.cut) << c.text << " at " << c.limit;
  }
}

TEST(RenderHelpers, SizesFencesQuotesAndStatus) {
  // Values sit on the unit borders: 1023 still prints as bytes and 1024 as KB. 3 * 1048576 +
  // 524288 is exactly three and a half mebibytes.
  for (auto [n, want] : {std::pair<std::int64_t, const char*>{1023, "1023 B"}, {1024, "1 KB"}, {1536, "2 KB"},
                         {65536, "64 KB"}, {1048576, "1.0 MB"}, {3 * 1048576 + 524288, "3.5 MB"}})
    EXPECT_EQ(humanSize(n), want) << n;

  // Three backticks is the minimum. A longer run in the text pushes the fence to one more than
  // that run, and separate runs are not added up.
  EXPECT_EQ(codeFence("no ticks"), "```");
  EXPECT_EQ(codeFence("a ``` b"), "````");
  EXPECT_EQ(codeFence("x`````y``"), "``````");

  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote(""), "''");

  Response rs;
  rs.statusCode = 404;
  EXPECT_EQ(statusText(rs), "Not Found");
  // An explicit status text takes the place of the standard phrase for the code.
  rs.statusText = "Gone Fishing";
  EXPECT_EQ(statusText(rs), "Gone Fishing");
  EXPECT_EQ(httpStatusText(499), "Client Closed Request");
  EXPECT_EQ(httpStatusText(299), "");

  Body b;
  b.kind = "image";
  b.size = 2048;
  EXPECT_EQ(bodyNote("not shown", b), "image body not shown (2 KB)");
  // With no kind the word "body" stands in for it, hence the doubled word; a note of its own
  // replaces the whole sentence.
  b.kind = "";
  EXPECT_EQ(bodyNote("not shown", b), "body body not shown (2 KB)");
  b.note = "own note";
  EXPECT_EQ(bodyNote("not shown", b), "own note");

  // The name uses at most the first twelve characters of the id, and "exchange" when the id is
  // empty.
  EXPECT_EQ(resultFilename("0123456789abcdef", "md"), "wendrift-0123456789ab.md");
  EXPECT_EQ(resultFilename("abc", "har"), "wendrift-abc.har");
  EXPECT_EQ(resultFilename("", "sh"), "wendrift-exchange.sh");
}

TEST(Render, FormatNamesAreExactAndCaseSensitive) {
  auto ex = fixtures::gzipJson();
  // An empty format selects Markdown, which the .md extension shows.
  EXPECT_EQ(render("", false, true, "", ex).filename, "wendrift-3f2a9c0d4b1e.md");
  // The last name holds a quote and a line feed, so it also checks that the message quotes the
  // name instead of copying it raw.
  for (std::string bad : {"HAR", "Markdown", "yaml", "h\"ar\n"}) {
    try {
      render(bad, false, true, "", ex);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "unknown format: " + goQuote(bad));
    }
  }
  try {
    render("HAR", false, true, "", ex);
  } catch (const Error& e) {
    // what() has to carry the same text as message().
    EXPECT_STREQ(e.what(), "unknown format: \"HAR\"");
  }
}

TEST(Render, RedactionReplacesSensitiveValuesOnCopies) {
  auto ex = fixtures::noResponse();
  // Mixed-case names show that matching ignores case, and "authorization-extra" shows that a
  // listed name as a mere prefix does not count.
  ex.request.headers = {{"Authorization", "Basic x"}, {"authorization-extra", "keep"}, {"X-API-Key", "k"},
                        {"cookie", "a=b"}, {"x-xsrf-token", "t"}, {"accept", "*/*"}};
  Response rs;
  rs.headers = {{"set-cookie", "s=1"}, {"x-goog-api-key", "g"}, {"etag", "\"1\""}};
  ex.response = rs;

  Exchange red = redactExchange(ex);
  EXPECT_EQ(red.request.headers, (Headers{{"Authorization", "[redacted]"},
                                          {"authorization-extra", "keep"},
                                          {"X-API-Key", "[redacted]"},
                                          {"cookie", "[redacted]"},
                                          {"x-xsrf-token", "[redacted]"},
                                          {"accept", "*/*"}}));
  EXPECT_EQ(red.response->headers,
            (Headers{{"set-cookie", "[redacted]"}, {"x-goog-api-key", "[redacted]"}, {"etag", "\"1\""}}));
  // redactExchange takes its argument by value, so the original must still hold the real header.
  EXPECT_EQ(ex.request.headers.at("Authorization"), "Basic x");

  auto md = render("markdown", true, true, "", ex);
  EXPECT_TRUE(md.redacted);
  EXPECT_EQ(md.content.find("Basic x"), std::string::npos);
  EXPECT_FALSE(render("markdown", false, true, "", ex).redacted);
}

// Leaving the response out must look the same as a request still in flight: Markdown says that
// none has arrived, raw HTTP has no second status line, and JSON has no response key at all.
TEST(Render, ResponseCanBeLeftOut) {
  auto ex = fixtures::gzipJson();
  auto md = render("markdown", false, false, "", ex).content;
  EXPECT_NE(md.find("_No response captured yet (request in flight)._\n"), std::string::npos);
  auto http = render("http", false, false, "", ex).content;
  EXPECT_EQ(http.find("HTTP/1.1 201"), std::string::npos);
  auto json = bj::parse(render("json", false, false, "", ex).content);
  EXPECT_FALSE(json.as_object().contains("response"));
}

TEST(Markdown, JsonTooLongPrettyButShortCompactIsShownCompact) {
  // Compact 60 KB, indented well above 64 KiB.
  std::string text = "[";
  // Each element takes five bytes plus a comma, about 60001 bytes in total. Indentation adds a
  // line feed and two spaces per element, which brings it to about 90000, over the limit of 65536.
  for (int i = 0; i < 10000; ++i) text += (i ? ",\"" : "\"") + std::string("abc") + "\"";
  text += "]";
  ASSERT_LE(text.size(), kMarkdownTextLimit);
  ASSERT_GT(prettyJSON(text).size(), kMarkdownTextLimit);
  auto ex = fixtures::noResponse();
  ex.request.body = {true, true, "json", "application/json", static_cast<std::int64_t>(text.size()), text, "", false, ""};
  auto r = renderMarkdown(ex);
  EXPECT_NE(r.content.find("```json\n" + text + "\n```\n"), std::string::npos);
  // Falling back to the compact form loses no content, so it does not count as truncation.
  EXPECT_FALSE(r.truncated);
}

TEST(Markdown, IpLineAndReplayLine) {
  auto ex = fixtures::noResponse();
  // Without an IP the line is absent. A replay must hide it as well, even though the IP is set
  // again.
  ex.request.ip = "";
  EXPECT_EQ(renderMarkdown(ex).content.find("From IP"), std::string::npos);
  ex.request.ip = "10.1.1.1";
  ex.request.replayed = true;
  auto md = renderMarkdown(ex).content;
  EXPECT_EQ(md.find("From IP"), std::string::npos);
  EXPECT_NE(md.find("\n_Replayed request._\n\n### Headers"), std::string::npos);
}

// A shell comment ends at a line break, so breaks are removed from the text placed on "# " lines.
// Inside the quoted curl arguments the same breaks are kept, since there they are part of the
// value.
TEST(Curl, CommentLinesCannotCarryCommands) {
  auto ex = fixtures::noResponse();
  ex.request.method = "GET\ntouch pwned";
  ex.request.url = "http://x/\r\nrm -rf ~";
  ex.request.publicUrl = "https://y/\nid";
  // Present but not saved, so only the note is printed, as a comment after the command.
  ex.request.body = {true, false, "", "", 9, "", "", true, "big\nreboot"};
  auto sh = renderCurl(ex).content;
  EXPECT_EQ(sh,
            "# GETtouch pwned http://x/rm -rf ~\n"
            "# original client URL: https://y/id\n"
            "curl -X 'GET\ntouch pwned' 'http://x/\r\nrm -rf ~' \\\n"
            "  # bigreboot\n");
}

// curl works out the length and transfer coding itself from the data it sends, so copied values
// could contradict the real request. Only x-a may remain.
TEST(Curl, FramingHeadersAreLeftToCurl) {
  auto ex = fixtures::noResponse();
  ex.request.headers = {{"Content-Length", "10"}, {"transfer-encoding", "chunked"}, {"x-a", "1"}};
  EXPECT_EQ(renderCurl(ex).content, "# GET http://localhost:8000\ncurl -X 'GET' 'http://localhost:8000' \\\n  -H 'x-a: 1'\n");
}

// Covers the three sources in turn: the URL's authority with IPv6 brackets and port, then the Host
// header, which wins over it, and last a URL that does not parse, which gives no Host line. The
// full comparison also shows that the blank line after the headers is trimmed when nothing
// follows.
TEST(Http, HostFromHeaderThenUrl) {
  auto ex = fixtures::noResponse();
  ex.request.path = "/p";
  ex.request.url = "http://[::1]:9000/p";
  EXPECT_EQ(renderHTTP(ex).content, "GET /p HTTP/1.1\nHost: [::1]:9000\n");
  ex.request.headers = {{"Host", "named.test"}};
  EXPECT_EQ(renderHTTP(ex).content, "GET /p HTTP/1.1\nHost: named.test\n");
  ex.request.headers = {};
  ex.request.url = "not a url";
  EXPECT_EQ(renderHTTP(ex).content, "GET /p HTTP/1.1\n");
}

// Parses the export and returns its first entry, so the HAR tests compare JSON values and do not
// depend on key order.
bj::object harEntry(const Result& r) { return bj::parse(r.content).at("log").at("entries").at(0).as_object(); }

TEST(Har, BinaryBodiesEmbedUpToTwoMebibytes) {
  auto ex = fixtures::binary();
  auto entry = harEntry(renderHAR(ex, "1.3.1"));
  // size counts the raw bytes, not the encoded text: eight base64 characters stand for six bytes.
  EXPECT_EQ(entry.at("response").at("content"),
            bj::parse(R"({"size":6,"mimeType":"application/octet-stream","text":"AAECAwT/","encoding":"base64"})"));
  EXPECT_EQ(bj::parse(renderHAR(ex, "1.3.1").content).at("log").at("creator").at("version"), "1.3.1");

  // Too large to embed: only the note, and the document counts as cut.
  ex.response->body = {true, true, "image", "image/png", 3 << 20, "", "", false, "image body too large to embed (3.0 MB)"};
  auto r = renderHAR(ex, "");
  EXPECT_EQ(harEntry(r).at("response").at("content"),
            bj::parse(R"j({"size":3145728,"mimeType":"image/png","comment":"image body too large to embed (3.0 MB)"})j"));
  // The body's own truncated field is false here, so the result has to take the flag from the data
  // it could not embed.
  EXPECT_TRUE(r.truncated);
}

TEST(Har, PostDataByKind) {
  auto ex = fixtures::noResponse();
  // In HAR, postData has no encoding field as response content does, so binary data is left out
  // even though base64 is at hand, and the note goes into comment.
  ex.request.body = {true, true, "binary", "application/zip", 2048, "", "UEsD", false, "binary body (2 KB)"};
  EXPECT_EQ(harEntry(renderHAR(ex, "")).at("request").at("postData"),
            bj::parse(R"j({"mimeType":"application/zip","text":"","comment":"binary body (2 KB)"})j"));
  // An empty content type is still written, because mimeType is a required field of postData.
  ex.request.body = {true, true, "text", "", 1, "x", "", false, ""};
  EXPECT_EQ(harEntry(renderHAR(ex, "")).at("request").at("postData"), bj::parse(R"({"mimeType":"","text":"x"})"));
}

TEST(Har, QueryStringIsFormDecodedAndGroupedByName) {
  auto ex = fixtures::noResponse();
  // Names come out sorted, while the two values of "a" keep their order in the URL. "+" and "%20"
  // both decode to a space, the pair with the invalid escape %zz is dropped, the empty piece
  // between && is skipped, "flag" gets an empty value, and the fragment is not part of the query.
  ex.request.url = "http://h/p?z=1&a=x%20y&bad=%zz&a=2+3&&flag#frag";
  EXPECT_EQ(harEntry(renderHAR(ex, "")).at("request").at("queryString"),
            bj::parse(R"([{"name":"a","value":"x y"},{"name":"a","value":"2 3"},{"name":"flag","value":""},)"
                      R"({"name":"z","value":"1"}])"));
  // A URL with a control character does not parse.
  ex.request.url = "http://h/p?a=1\x01";
  // An unparsable URL still gives an empty array, since queryString has to be present.
  EXPECT_EQ(harEntry(renderHAR(ex, "")).at("request").at("queryString"), bj::array());
}

TEST(Json, TextsOverTheLimitAreCutAndFlagged) {
  auto ex = fixtures::gzipJson();
  // One byte over the limit is enough to cause a cut. The text is plain ASCII, so no character
  // boundary moves it and exactly kBodyTextLimit bytes remain.
  ex.response->body.text = std::string(kBodyTextLimit + 1, 'x');
  auto r = renderJSON(ex);
  EXPECT_TRUE(r.truncated);
  auto body = bj::parse(r.content).at("response").at("body");
  EXPECT_EQ(body.at("text").as_string().size(), kBodyTextLimit);
  EXPECT_EQ(body.at("truncated"), true);
  EXPECT_EQ(ex.response->body.text.size(), kBodyTextLimit + 1);  // the caller's copy stays whole
  EXPECT_EQ(r.content.find("\\u003c"), std::string::npos);
  EXPECT_NE(r.content.find("<b>&amp;"), std::string::npos);
  // The output ends with exactly one line feed.
  EXPECT_EQ(r.content.back(), '\n');
  EXPECT_NE(r.content[r.content.size() - 2], '\n');
}

}  // namespace
}  // namespace wendrift::inspectorexport
