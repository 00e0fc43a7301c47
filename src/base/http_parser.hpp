#pragma once
// Beast's HTTP parser with fields that cannot overflow its storage. Beast
// keeps each field's name and value length in 16 bits and throws from inside
// a read handler for a longer one, where no caller can catch it; this parser
// reports such a field as a header over the limit instead.

#include <cstdint>
#include <limits>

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

template <class Body>
using BoundedRequestParser = BoundedParser<true, Body>;
template <class Body>
using BoundedResponseParser = BoundedParser<false, Body>;

}  // namespace wendrift
