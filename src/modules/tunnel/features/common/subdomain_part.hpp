#pragma once
#include <string>
#include <string_view>

namespace wendrift::tunnel::features {

// Lower case; every character but a-z, 0-9 and "-" becomes "-"; runs of "-"
// become one; "-" trimmed at both ends. May be empty.
std::string sanitizeSubdomainPart(std::string_view text);

}  // namespace wendrift::tunnel::features
