/*
 * Small text helpers that quote, escape, trim, compare, size and hex-encode strings, none of which
 * keeps state between calls. The escaping functions walk their input and append to a new string.
 * The comparisons and trimSpace work on views, and equalFold compares two lower-cased copies made
 * by toLower.
 */
#include "base/strings.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace wendrift {

std::string lowerFirst(std::string s) {
  // The cast keeps a byte above 0x7f from reaching tolower as a negative int, which is undefined.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = utf8::decode(s, i);
    // An undecodable byte is written alone and decoding resumes at the very next byte, so valid
    // text after it survives.
    if (cp == utf8::kInvalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7f)
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        else if (cp >= 0x80 && cp < 0xa0)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        else
          out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep both table indexes within 0 to 15: '/' is 0x2f and becomes %2F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

// substr clamps the count, so an s shorter than p compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  // The length check comes first because the subtraction would wrap.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The result views the caller's bytes and must not outlive them.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // Text of white space alone ends here; substr would throw on npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string humanBytes(std::int64_t n) {
  if (n >= 1024 * 1024) return fmt::format("{:.1f} MB", static_cast<double>(n) / (1024 * 1024));
  if (n < 1024) return fmt::format("{} B", n);
  // Rounding happens after the unit is chosen, so 1048575 gives "1024 KB".
  return fmt::format("{:.0f} KB", static_cast<double>(n) / 1024);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * bytes.size(), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

}  // namespace wendrift
