#pragma once
// Random secrets shown to people or sent as ids: passwords that survive being
// read aloud or copied by hand, and hexadecimal tokens.

#include <cstddef>
#include <string>
#include <string_view>

#include "namegen/namegen.hpp"

namespace wendrift::namegen {

// Letters and digits without the look-alikes l, o, I, O, 0 and 1.
inline constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kPasswordLength = 20;

// Every character equally likely; throws when the source fails.
std::string password(const RandomSource& source = {});

// bytes random bytes as 2*bytes lower-case hexadecimal digits; throws when
// the source fails.
std::string randomHex(std::size_t bytes, const RandomSource& source = {});

// A publication's setup id: the prefix ("cli-", "mcp-") and 16 hex digits.
std::string setupID(std::string_view prefix, const RandomSource& source = {});

}  // namespace wendrift::namegen
