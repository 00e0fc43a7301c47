#pragma once
// Wall-clock times as the system writes them: RFC 3339 with the local offset
// ("Z" when zero), with or without fractions, and Go's zero time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace wendrift {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Go's zero time, written "0001-01-01T00:00:00Z".
inline constexpr Time kZeroTime = Time::min();
inline bool isZero(Time t) { return t == kZeroTime; }

Time now();

// "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction dropped.
std::string formatRFC3339Nano(Time t);
// "2006-01-02T15:04:05Z07:00".
std::string formatRFC3339(Time t);
// "15:04:05" in local time.
std::string formatClock(Time t);
// Millisecond fraction, for log records.
std::string formatRFC3339Millis(Time t);

// Accepts RFC 3339 with an optional fraction and "Z" or an offset.
std::optional<Time> parseRFC3339(std::string_view text);

// Go's Duration.String: "1.5s", "12ms", "2m3s", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// Rounds to a whole multiple of unit, halves away from zero (Duration.Round).
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

}  // namespace wendrift
