/*
 * Sorts request heads into those to serve and those to refuse. headErrorStatus covers heads the
 * parser rejected, checkHead those it accepted; a nonzero status from either can go to refusal,
 * which builds the bytes to send.
 */
#include "modules/proxy/request_head.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

namespace wendrift::modules::proxy {

namespace http = boost::beast::http;

unsigned headErrorStatus(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  // Any Beast HTTP error serves to fetch the category. Errors from elsewhere, such as a socket
  // reset, leave nobody to answer.
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return 0;
  // These mean that input ended or ran short, not that it was malformed.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::need_more ||
      ec == http::error::need_buffer)
    return 0;
  return 400;
}

namespace {

bool startsWithScheme(std::string_view target) {
  // Lowers only the target's letters, so the prefix must be lower-case.
  auto lower = [](std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  return lower(target, "http://") || lower(target, "https://");
}

}  // namespace

unsigned checkHead(http::request_header<>& head) {
  std::size_t hosts = 0, lengths = 0, codings = 0;
  for (const auto& f : head) {
    auto v = f.value();
    if (std::any_of(v.begin(), v.end(), [](char c) {
          // Unsigned, or bytes from 0x80 up could turn negative and count as control characters.
          auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && u != '\t') || u == 0x7f;
        }))
      return 400;
    hosts += f.name() == http::field::host;
    lengths += f.name() == http::field::content_length;
    codings += f.name() == http::field::transfer_encoding;
  }
  if (hosts > 1) return 400;
  // Two framings could disagree on where the body ends.
  if (lengths > 0 && codings > 0) return 400;
  std::string_view target = head.target();
  if (startsWithScheme(target)) {
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri || !uri->has_authority() || uri->encoded_host().empty() || uri->has_userinfo()) return 400;
    // Copies, because uri points into the target replaced below.
    std::string authority(uri->encoded_host_and_port());
    std::string origin(uri->encoded_path());
    if (origin.empty()) origin = "/";
    if (uri->has_query()) origin += "?" + std::string(uri->encoded_query());
    head.set(http::field::host, authority);
    head.target(origin);
    return 0;
  }
  // An absolute target has returned by now, so it may lack a Host.
  if (hosts == 0 && head.version() >= 11) return 400;
  return 0;
}

std::string refusal(unsigned status) {
  // For 400 the line is "400 Bad Request", giving Content-Length 15.
  std::string line = std::to_string(status) + " " + std::string(http::obsolete_reason(static_cast<http::status>(status)));
  return "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(line.size()) + "\r\nConnection: close\r\n\r\n" + line;
}

bool requestLineArrived(const boost::beast::flat_buffer& buf) {
  auto d = buf.data();
  return std::memchr(d.data(), '\n', d.size()) != nullptr;
}

}  // namespace wendrift::modules::proxy
