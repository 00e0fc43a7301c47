/*
 * Reads optional members of a params object, either as their raw JSON text or as a list of
 * strings.
 */
#include "modules/tunnel/features/common/method_params.hpp"

#include "base/error.hpp"
#include "base/json.hpp"

namespace wendrift::tunnel::features {

std::optional<std::string> rawMember(const std::string& raw, std::string_view key) {
  auto members = json::scanObject(raw);
  // Text that cannot be scanned as an object looks the same to the caller as a missing member.
  if (!members) return std::nullopt;
  std::optional<std::string> out;
  // A later null also wins: a key sent first with 1 and then with null reads as absent.
  for (const auto& m : *members)  // the last of repeated keys wins
    if (m.key == key) out = m.raw == "null" ? std::nullopt : std::optional<std::string>(m.raw);
  return out;
}

std::optional<std::vector<std::string>> optionalStrings(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_array())
    throw Error(fmt::format("json: cannot unmarshal {} into field {} of type []string", params::kindName(*v), key));
  // An empty array gives an empty list, not nullopt, so callers can tell "none" from "not sent".
  std::vector<std::string> out;
  for (const auto& item : v->as_array()) {
    if (!item.is_string())
      throw Error(fmt::format("json: cannot unmarshal {} into field {} of type string", params::kindName(item), key));
    out.emplace_back(item.as_string());
  }
  return out;
}

}  // namespace wendrift::tunnel::features
