#include "modules/tunnel/forwarder/answers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "modules/tunnel/forwarder/tee_buffer.hpp"

namespace wendrift::tunnel::forwarder {
namespace {

namespace aerr = boost::asio::error;
namespace http = boost::beast::http;

TEST(Answers, RoundTripFailuresClassify) {
  struct Case {
    boost::system::error_code ec;
    const char* code;
  } cases[] = {
      {aerr::host_not_found, "WD1003"},
      {aerr::connection_refused, "WD1001"},
      {boost::system::error_code(0x1408F10B, aerr::get_ssl_category()), "WD1004"},  // wrong version number
      {aerr::timed_out, "WD1002"},
      {aerr::connection_reset, "WD1005"},
      {aerr::eof, "WD1005"},
      {http::error::partial_message, "WD1005"},
      {boost::asio::ssl::error::stream_truncated, "WD1005"},
      {http::error::bad_version, "WD1006"},
      {aerr::network_unreachable, "WD1006"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyRoundTripError(c.ec), c.code) << c.ec.message();
}

TEST(Answers, ErrorPageNamesTargetAndCode) {
  std::string page = proxyErrorAnswer("WD1001", "localhost:3000");
  std::string body = "Wendrift could not reach localhost:3000 (WD1001)\n";
  EXPECT_EQ(page,
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Wendrift-Error: WD1001\r\n"
                "X-Wendrift-Error-Target: localhost:3000\r\n\r\n" +
                body);
  EXPECT_EQ(kUnauthorizedAnswer.size(), 130u);
}

TEST(Answers, BasicAuthWithoutEnabledEntriesPasses) {
  EXPECT_TRUE(validateBasicAuth({}, ""));
  EXPECT_TRUE(validateBasicAuth({{"u", "p", false}}, ""));
  std::vector<configstore::BasicAuth> on{{"u", "p", std::nullopt}};
  EXPECT_TRUE(validateBasicAuth(on, "Basic dTpw"));      // u:p
  EXPECT_FALSE(validateBasicAuth(on, "Basic dTpw="));    // bad padding
  EXPECT_FALSE(validateBasicAuth(on, "Basic dTpwcQ=="));  // u:pq
  EXPECT_FALSE(validateBasicAuth(on, "Basic "));
  EXPECT_FALSE(validateBasicAuth(on, "Bearer dTpw"));
}

TEST(TeeBuffer, KeepsUpToTheLimitAndCountsEverything) {
  TeeBuffer under(10);
  under.pass("12345");
  under.pass("6789");
  auto c = under.captured();
  EXPECT_EQ(c.bytes, "123456789");
  EXPECT_TRUE(c.saved());
  EXPECT_EQ(c.total, 9);

  TeeBuffer exact(4);
  exact.pass("abcd");
  EXPECT_TRUE(exact.exceeded());
  EXPECT_FALSE(exact.captured().saved()) << "a body of exactly the limit is not saved";

  TeeBuffer over(4);
  over.pass("ab");
  over.pass("cdefgh");
  over.pass("ij");
  EXPECT_EQ(over.captured().bytes, "abcd");
  EXPECT_EQ(over.bytesRead(), 10);
  EXPECT_FALSE(TeeBuffer(4).captured().saved()) << "nothing kept, nothing saved";
}

}  // namespace
}  // namespace wendrift::tunnel::forwarder
