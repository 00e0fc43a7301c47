#pragma once
#include <string>
#include <string_view>

namespace wendrift::tunnel {

// "host:port" that a service's target URL dials; the port defaults to 443
// for https and 80 otherwise. A text that does not parse comes back as is.
std::string parseLocalTarget(std::string_view target);

}  // namespace wendrift::tunnel
