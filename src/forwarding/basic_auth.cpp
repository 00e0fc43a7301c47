#include "forwarding/basic_auth.hpp"

#include <openssl/crypto.h>

#include "base/base64.hpp"

namespace wendrift::forwarding {

namespace {

// Equal lengths are compared without an early exit, so the time taken does
// not tell how much of a guessed password was right.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

constexpr std::string_view kScheme = "Basic ";

}  // namespace

bool basicAuthPasses(const std::vector<configstore::BasicAuth>& entries, std::string_view authorization) {
  bool required = false;
  for (const auto& e : entries) required = required || configstore::isEnabled(e.enabled);
  if (!required) return true;
  if (!authorization.starts_with(kScheme)) return false;
  auto decoded = base64Decode(authorization.substr(kScheme.size()));
  if (!decoded) return false;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  std::string_view user = std::string_view(*decoded).substr(0, colon);
  std::string_view password = std::string_view(*decoded).substr(colon + 1);
  bool pass = false;
  for (const auto& e : entries) {
    if (!configstore::isEnabled(e.enabled)) continue;
    bool match = constantTimeEqual(user, e.username) & constantTimeEqual(password, e.password);
    pass = pass || match;
  }
  return pass;
}

}  // namespace wendrift::forwarding
