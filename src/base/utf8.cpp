/*
 * Converts between UTF-8 bytes and code points. The checking is in decode, whose length is at
 * least 1 even for a bad byte, so the loops of countCodePoints and isValid end. The reverse,
 * append, checks nothing.
 */
#include "base/utf8.hpp"

namespace wendrift::utf8 {

// i must be below s.size(), as the first byte is read unchecked.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len;
  char32_t cp, min;
  if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07, min = 0x10000;
  else return {kInvalid, 1};
  if (i + len > s.size()) return {kInvalid, 1};
  for (size_t k = 1; k < len; ++k) {
    unsigned char n = b(i + k);
    if ((n & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (n & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 passes the byte tests but gives 0, below 0x800.
  // Surrogates are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, len};
}

// U+20AC takes the third branch and gives E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each malformed byte counts as one: "a" followed by FF gives 2.
size_t countCodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decode(s, i).second;
  return n;
}

bool isValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decode(s, i);
    if (cp == kInvalid) return false;
    i += len;
  }
  return true;
}

}  // namespace wendrift::utf8
