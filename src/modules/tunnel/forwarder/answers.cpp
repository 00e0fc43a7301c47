/*
 * Builds the answers the forwarder gives itself when a request does not reach the local target. An
 * error code is first sorted into one of the WD10xx codes, and that code then goes into both the
 * headers and the text of the 502 page.
 */
#include "modules/tunnel/forwarder/answers.hpp"

#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <fmt/format.h>

namespace wendrift::tunnel::forwarder {

// Content-Length 13 is the 12 letters of the text plus its newline, and has to follow any change
// to it.
const std::string_view kUnauthorizedAnswer =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Basic realm=\"Wendrift\"\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 13\r\n"
    "\r\n"
    "Unauthorized\n";

std::string classifyRoundTripError(const boost::system::error_code& ec) {
  namespace aerr = boost::asio::error;
  namespace http = boost::beast::http;
  if (ec == aerr::host_not_found || ec == aerr::host_not_found_try_again || ec == aerr::no_data ||
      ec.category() == aerr::get_netdb_category() || ec.category() == aerr::get_addrinfo_category())
    return kCodeUnresolved;
  if (ec == aerr::connection_refused) return kCodeRefused;
  // Has to come before the TLS check: this error belongs to the SSL stream category and would
  // otherwise be reported as a TLS failure instead of a reset.
  if (ec == boost::asio::ssl::error::stream_truncated) return kCodeReset;
  if (ec.category() == aerr::get_ssl_category() || ec.category() == boost::asio::ssl::error::get_stream_category())
    return kCodeTls;
  if (ec == aerr::timed_out || ec == boost::beast::error::timeout) return kCodeTimeout;
  if (ec == aerr::connection_reset || ec == aerr::eof || ec == aerr::broken_pipe ||
      ec == aerr::connection_aborted || ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == http::error::short_read)
    return kCodeReset;
  return kCodeOther;
}

std::string proxyErrorAnswer(const std::string& code, const std::string& targetHost) {
  // Made first because its size goes into the Content-Length header.
  std::string body = fmt::format("Wendrift could not reach {} ({})\n", targetHost, code);
  return fmt::format(
      "HTTP/1.1 502 Bad Gateway\r\n"
      "Content-Length: {}\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Wendrift-Error: {}\r\n"
      "X-Wendrift-Error-Target: {}\r\n"
      "\r\n{}",
      body.size(), code, targetHost, body);
}

}  // namespace wendrift::tunnel::forwarder
