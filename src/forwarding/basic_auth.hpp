#pragma once
// The basic-auth check of both the local proxy and the tunnel forwarder.

#include <string_view>
#include <vector>

#include "configstore/records.hpp"

namespace wendrift::forwarding {

// Passes when no entry is enabled (an unset switch counts as on), or when
// the Authorization value is "Basic " and the standard base64 of
// "user:password" matching an enabled entry exactly. The decoded text is
// split at its first ':', so a password may hold more. Every enabled entry
// is compared, each in constant time.
bool basicAuthPasses(const std::vector<configstore::BasicAuth>& entries, std::string_view authorization);

}  // namespace wendrift::forwarding
