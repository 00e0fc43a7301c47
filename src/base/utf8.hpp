#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace wendrift::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code point at s[i] and its length in bytes; kInvalid and 1 for a byte
// that does not start a well-formed sequence.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i);
void append(std::string& out, char32_t cp);
size_t countCodePoints(std::string_view s);
bool isValid(std::string_view s);

}  // namespace wendrift::utf8
