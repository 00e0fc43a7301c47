/*
 * Converts wall-clock times to RFC 3339 text in the process's local zone and back, and prints and
 * rounds durations. The formatters split a time through localParts, then join the pieces from
 * dateTime and zone; the RFC 3339 ones first answer the zero time with fixed text. Parsing goes
 * the other way without the C library's calendar: it checks fixed positions, counts days with
 * daysFromCivil and subtracts the offset. Durations are handled in integers throughout, so no
 * digit is lost to floating point.
 */
#include "base/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace wendrift {

using namespace std::chrono;

Time now() { return time_point_cast<nanoseconds>(system_clock::now()); }

namespace {

struct Parts {
  std::tm tm{};
  long nanos = 0;
  long offset = 0;  // seconds east of UTC
};

// Splits t into local calendar fields, nanoseconds and the offset in force at that moment, so
// daylight saving follows the date being written.
Parts localParts(Time t) {
  Parts p;
  // floor, unlike a truncating cast, keeps nanos within 0 to 999999999 before 1970: half a second
  // before the epoch is second -1 plus 500000000 ns.
  auto secs = floor<seconds>(t);
  p.nanos = static_cast<long>((t - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  localtime_r(&tt, &p.tm);
  p.offset = p.tm.tm_gmtoff;
  return p;
}

std::string zone(long offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before dividing: -19800 gives 5 hours and 30 minutes, written "-05:30".
  long a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string dateTime(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string formatRFC3339Nano(Time t) {
  if (isZero(t)) return "0001-01-01T00:00:00Z";
  auto p = localParts(t);
  std::string frac;
  if (p.nanos) {
    // Nine padded digits keep the place value: 120000000 becomes ".120000000", then ".12". As
    // nanos is not zero, the trimming stops at a digit.
    frac = fmt::format(".{:09}", p.nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return dateTime(p.tm) + frac + zone(p.offset);
}

std::string formatRFC3339(Time t) {
  if (isZero(t)) return "0001-01-01T00:00:00Z";
  auto p = localParts(t);
  return dateTime(p.tm) + zone(p.offset);
}

std::string formatRFC3339Millis(Time t) {
  if (isZero(t)) return "0001-01-01T00:00:00.000Z";
  auto p = localParts(t);
  // The division truncates, so 999999999 ns gives ".999" and never carries into the seconds.
  return dateTime(p.tm) + fmt::format(".{:03}", p.nanos / 1000000) + zone(p.offset);
}

std::string formatClock(Time t) {
  auto p = localParts(t);
  return fmt::format("{:02}:{:02}:{:02}", p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

namespace {

// Reads exactly n decimal digits at pos, with no sign or space allowed. On failure out may be
// untouched or hold a partial value, so callers use it only after true.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long daysFromCivil(int y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01, y is 1969, era 4 and doe 135080, and
  // 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<long>(doe) - 719468;
}

}  // namespace

std::optional<Time> parseRFC3339(std::string_view s) {
  int year, mon, day, hour, min, sec;
  // The size test precedes every direct index; 20 characters is the shortest form, 19 for date and
  // time plus "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, min) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, as they are below a nanosecond. The first
      // digit weighs 100000000, so ".5" gives 500000000.
      if (pos - start < 9) nanos += (s[pos] - '0') * scale, scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // digits checks its own bounds, but the colon is indexed directly and needs the length test
    // before it.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // kZeroTime is a marker, not the real instant: year 1 lies outside what 64-bit nanoseconds
  // around 1970 can hold, so its text is matched before any arithmetic.
  if (year == 1 && mon == 1 && day == 1 && hour == 0 && min == 0 && sec == 0 && nanos == 0 && offset == 0)
    return kZeroTime;
  long days = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  // Local time minus the offset east of UTC is UTC: 03:43:20+05:30 becomes 22:13:20 the day
  // before.
  long long secs = days * 86400LL + hour * 3600LL + min * 60LL + sec - offset;
  return Time(seconds(secs)) + nanoseconds(nanos);
}

std::chrono::nanoseconds roundDuration(nanoseconds d, nanoseconds unit) {
  if (unit.count() <= 0) return d;
  auto r = d % unit;
  if (d < nanoseconds::zero()) {
    // The remainder has the sign of d, so it is made positive here. With d = -1500us and unit =
    // 1ms, r is 500us, a half, and the result is -2ms.
    r = -r;
    if (r + r < unit) return d + r;
    return d - unit + r;
  }
  if (r + r < unit) return d - r;
  return d + unit - r;
}

namespace {

// Writes v/10^prec with trailing fractional zeros dropped.
std::string fracString(unsigned long long v, int prec) {
  std::string whole = std::to_string(v);
  if (prec == 0) return whole;
  while (static_cast<int>(whole.size()) <= prec) whole.insert(0, "0");
  // Padding has left at least one digit before the point: v = 5 with prec 3 is "0005", giving "0"
  // and "005", hence "0.005".
  std::string intPart = whole.substr(0, whole.size() - prec);
  std::string fracPart = whole.substr(whole.size() - prec);
  while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
  return fracPart.empty() ? intPart : intPart + "." + fracPart;
}

}  // namespace

std::string formatDuration(nanoseconds d) {
  long long n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest long long would overflow, so one is added before the negation and again
  // after it, in unsigned.
  unsigned long long u = neg ? static_cast<unsigned long long>(-(n + 1)) + 1 : static_cast<unsigned long long>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      out = fracString(u, 3) + "µs";
    else
      out = fracString(u, 6) + "ms";
  } else {
    unsigned long long secs = u / 1000000000ULL;
    unsigned long long rem = u % 1000000000ULL;
    unsigned long long h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    // Seconds and remainder are joined as nanoseconds: 1500ms gives 1500000000, printed as "1.5".
    std::string sec = fracString(s * 1000000000ULL + rem, 9) + "s";
    if (h)
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m)
      out = std::to_string(m) + "m" + sec;
    else
      out = sec;
  }
  return neg ? "-" + out : out;
}

}  // namespace wendrift
