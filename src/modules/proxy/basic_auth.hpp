#pragma once
#include <string_view>

#include "modules/proxy/route.hpp"

namespace wendrift::modules::proxy {

// True when the route asks for no credentials, or the Authorization header
// carries one of its enabled user/password pairs.
bool validateBasicAuth(std::string_view authorization, const Route& route);

}  // namespace wendrift::modules::proxy
