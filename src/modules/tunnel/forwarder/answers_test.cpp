/*
 * Pins the answers that visitors and tools can see: which WD10xx code an error code leads to, and
 * the exact bytes of the 502 page. The codes are written out as text and not taken from the
 * constants, so a changed constant fails here.
 */
#include "modules/tunnel/forwarder/answers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>


namespace wendrift::tunnel::forwarder {
namespace {

namespace aerr = boost::asio::error;
namespace http = boost::beast::http;

// A truncated SSL stream counts as a reset, other SSL errors as TLS. The last two cases match no
// group and fall through to WD1006.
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
  // The length is counted from the body, 49 bytes for this target and code.
  EXPECT_EQ(page,
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Wendrift-Error: WD1001\r\n"
                "X-Wendrift-Error-Target: localhost:3000\r\n\r\n" +
                body);
  EXPECT_EQ(kUnauthorizedAnswer.size(), 130u);
}

}  // namespace
}  // namespace wendrift::tunnel::forwarder
