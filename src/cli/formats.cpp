/*
 * Turns byte counts, times and free text into the short forms used in command output. The two
 * functions that take a time as text give it back unchanged when it does not parse, so odd input
 * is shown rather than lost. oneLine works on decoded code points, not on bytes.
 */
#include "cli/formats.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace wendrift::cli {

namespace {

template <typename... Args>
std::string printfText(const char* format, Args... args) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string humanBytes(std::int64_t n) {
  // Negative counts take the byte branch. Rounding happens after the unit is chosen, so 1048575
  // gives 1024 KB, not 1.0 MB.
  if (n >= 1048576) return printfText("%.1f MB", static_cast<double>(n) / 1048576);
  if (n < 1024) return printfText("%lld B", static_cast<long long>(n));
  return printfText("%.0f KB", static_cast<double>(n) / 1024);
}

std::string shortTime(const std::string& text) {
  // A parsed RFC 3339 text has its clock, in its own offset, at 11..18.
  if (!parseRFC3339(text) || text.size() < 19) return text;
  return text.substr(11, 8);
}

std::string uptimeText(std::int64_t seconds) {
  // Hours do not roll over into days: 93787 seconds is 26h3m7s.
  std::int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

std::string relTime(const std::string& text, Time now) {
  if (text.empty()) return "-";
  auto t = parseRFC3339(text);
  if (!t) return text;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
  // A time in the future gives a negative value and reads as just now. The divisions below drop
  // the remainder: 47 hours is 1d ago.
  if (elapsed < 60) return "just now";
  if (elapsed < 3600) return std::to_string(elapsed / 60) + "m ago";
  if (elapsed < 86400) return std::to_string(elapsed / 3600) + "h ago";
  return std::to_string(elapsed / 86400) + "d ago";
}

std::string oneLine(std::string_view text, size_t limit) {
  std::string joined;
  bool pendingBlank = false;
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = utf8::decode(text, i);
    if (cp != utf8::kInvalid && isUnicodeSpace(cp)) {
      // The blank is only noted here and written before the next visible character, which drops
      // leading and trailing white space.
      pendingBlank = !joined.empty();
    } else {
      if (pendingBlank) joined += ' ';
      pendingBlank = false;
      joined.append(text.substr(i, len));
    }
    i += len;
  }
  if (utf8::countCodePoints(joined) <= limit) return joined;
  std::string cut;
  size_t kept = 0;
  // Stops one short of limit to leave room for the ellipsis: 61 characters at limit 60 become 59
  // and the ellipsis.
  for (size_t i = 0; i < joined.size() && kept + 1 < limit; ++kept) {
    auto [cp, len] = utf8::decode(joined, i);
    cut.append(joined, i, len);
    i += len;
  }
  return cut + "\xe2\x80\xa6";
}

}  // namespace wendrift::cli
