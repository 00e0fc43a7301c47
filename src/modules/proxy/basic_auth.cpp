#include "modules/proxy/basic_auth.hpp"

#include <openssl/crypto.h>

#include "base/base64.hpp"

namespace wendrift::modules::proxy {

namespace {

// Equal lengths are compared without an early exit, so the time taken does
// not tell how much of a guessed password was right.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool validateBasicAuth(std::string_view authorization, const Route& route) {
  bool required = false;
  for (const auto& c : route.basicAuth) required = required || configstore::isEnabled(c.enabled);
  if (!required) return true;

  constexpr std::string_view kPrefix = "Basic ";
  if (authorization.size() < kPrefix.size() || authorization.substr(0, kPrefix.size()) != kPrefix) return false;
  auto text = base64Decode(authorization.substr(kPrefix.size()));
  if (!text) return false;
  const std::string& decoded = *text;
  auto colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  std::string_view user(decoded.data(), colon);
  std::string_view password = std::string_view(decoded).substr(colon + 1);
  bool ok = false;
  for (const auto& c : route.basicAuth) {
    if (!configstore::isEnabled(c.enabled)) continue;
    // Every enabled credential is checked, a match or not.
    bool match = constantTimeEqual(user, c.username) & constantTimeEqual(password, c.password);
    ok = ok || match;
  }
  return ok;
}

}  // namespace wendrift::modules::proxy
