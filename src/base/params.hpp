#pragma once
// Decoding of JSON-RPC params into fields, with the texts clients see
// behind "Invalid params: ".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace wendrift::params {

namespace bj = boost::json;

// The params object; null counts as an empty object. Throws for absent
// params ("unexpected end of JSON input"), invalid JSON or a non-object.
bj::object decodeObject(const std::string& raw);

// A field's value; absent and null give nullopt; another JSON type throws
// "json: cannot unmarshal <kind> into field <key> of type <type>".
std::optional<std::string> optionalString(const bj::object& o, std::string_view key);
std::optional<std::int64_t> optionalInt(const bj::object& o, std::string_view key);
std::optional<bool> optionalBool(const bj::object& o, std::string_view key);

// "number", "string", "bool", "array", "object" or "null".
std::string_view kindName(const bj::value& v);

}  // namespace wendrift::params
