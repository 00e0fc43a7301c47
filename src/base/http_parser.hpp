#pragma once
// Beast's HTTP parser with fields that cannot overflow its storage. Beast
// keeps each field's name and value length in 16 bits and throws from inside
// a read handler for a longer one, where no caller can catch it; this parser
// reports such a field as a header over the limit instead.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace wendrift {

// What one field may hold in Beast's storage.
inline constexpr std::size_t kMaxHttpFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;
// The whole header block of a request or answer.
inline constexpr std::uint32_t kHttpHeaderLimit = 1 << 20;

// Which parsed fields a parser stores in its message.
struct KeepEveryField {
  static bool keeps(boost::beast::http::field, boost::beast::string_view) { return true; }
};

template <bool isRequest, class Body, class Keep = KeepEveryField>
class BoundedParser : public boost::beast::http::parser<isRequest, Body> {
 public:
  BoundedParser() { this->header_limit(kHttpHeaderLimit); }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (nameText.size() > kMaxHttpFieldPart || value.size() > kMaxHttpFieldPart) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (Keep::keeps(name, value)) this->get().insert(name, nameText, value);
  }
};

// A parser of a buffer_body that takes body bytes already where it would
// copy them without the copy: a reader may put a body straight into the
// body's buffer and then parse it there.
template <bool isRequest, class Keep = KeepEveryField>
class InPlaceBodyParser : public BoundedParser<isRequest, boost::beast::http::buffer_body, Keep> {
 public:
  static constexpr bool kTakesBodyInPlace = true;

 private:
  // What buffer_body's reader does, less the copy of bytes already in place.
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    auto& into = this->get().body();
    if (!into.data) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    std::size_t n = std::min(body.size(), into.size);
    if (body.data() != into.data) std::memcpy(into.data, body.data(), n);
    into.data = static_cast<char*>(into.data) + n;
    into.size -= n;
    ec = n == body.size() ? boost::beast::error_code{} : boost::beast::http::error::need_buffer;
    return n;
  }
};

template <class Body>
using BoundedResponseParser = BoundedParser<false, Body>;

}  // namespace wendrift
