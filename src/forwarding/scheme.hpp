#pragma once
// The scheme a listener serves, or a target is reached by.

#include <optional>
#include <string_view>

namespace wendrift::forwarding {

enum class Scheme { Http, Https };

constexpr std::string_view schemeName(Scheme s) { return s == Scheme::Https ? "https" : "http"; }

// "http" or "https" exactly; none for anything else.
constexpr std::optional<Scheme> schemeNamed(std::string_view name) {
  if (name == "http") return Scheme::Http;
  if (name == "https") return Scheme::Https;
  return std::nullopt;
}

// A scheme reads as its name where one is written down ("https").
constexpr bool operator==(Scheme s, std::string_view name) { return schemeName(s) == name; }

}  // namespace wendrift::forwarding
