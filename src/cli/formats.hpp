#pragma once
// How the client commands write sizes, times, ages and one-line texts.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace wendrift::cli {

// "1023 B", "2 KB" (printf rounding, halves to even), "1.5 MB".
std::string humanBytes(std::int64_t n);
// "13:04:05" in the offset an RFC 3339 text carries; other texts unchanged.
std::string shortTime(const std::string& text);
// Whole seconds as "45s", "1m0s", "26h3m7s".
std::string uptimeText(std::int64_t seconds);
// "just now", "5m ago", "3h ago", "2d ago"; "-" for an empty text, other
// texts that are no RFC 3339 time unchanged.
std::string relTime(const std::string& text, Time now = wendrift::now());
// White space runs become one blank; longer than limit code points is cut
// to limit - 1 of them and "…".
std::string oneLine(std::string_view text, size_t limit);

}  // namespace wendrift::cli
