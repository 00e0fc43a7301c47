#pragma once
#include <string>
#include <string_view>

namespace wendrift {

// Standard base64 (RFC 4648 alphabet) with padding.
std::string base64Encode(std::string_view bytes);

}  // namespace wendrift
