#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace wendrift {

// Standard base64 (RFC 4648 alphabet) with padding.
std::string base64Encode(std::string_view bytes);
// The reverse; none for a wrong length, padding or character.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace wendrift
