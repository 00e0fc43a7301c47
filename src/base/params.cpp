/*
 * Decodes raw params text into an object and reads typed fields from it. decodeObject comes first;
 * the optional readers then look keys up in its result through field(), which treats null like an
 * absent key. A value of the wrong type ends in typeError, which names the JSON kind, the key and
 * the wanted type.
 */
#include "base/params.hpp"

#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"

namespace wendrift::params {

std::string_view kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

bj::object decodeObject(const std::string& raw) {
  if (raw.find_first_not_of(" \t\r\n") == std::string::npos) throw Error("unexpected end of JSON input");
  bool tooDeep = false;
  auto v = json::tryParse(raw, &tooDeep);
  // Tested before the missing value, or text that is too deep would be reported as invalid JSON.
  if (tooDeep) throw Error(fmt::format("params nested too deeply (more than {} levels)", json::kMaxDepth));
  if (!v) throw Error("invalid JSON in params");
  if (v->is_null()) return {};
  if (!v->is_object()) throw Error(fmt::format("json: cannot unmarshal {} into params object", kindName(*v)));
  return std::move(v->as_object());
}

namespace {

const bj::value* field(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

[[noreturn]] void typeError(const bj::value& v, std::string_view key, std::string_view type) {
  throw Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindName(v), key, type));
}

}  // namespace

std::optional<std::string> optionalString(const bj::object& o, std::string_view key) {
  auto* v = field(o, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) typeError(*v, key, "string");
  return std::string(v->get_string());
}

std::optional<std::int64_t> optionalInt(const bj::object& o, std::string_view key) {
  auto* v = field(o, key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // An unsigned value above INT64_MAX does not fit and falls through to the type error.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  // Whole doubles count as integers: 3.0 gives 3, but 1.5 is refused. The bound 9.2e18 lies just
  // below 2^63, about 9.223e18, so the cast cannot overflow.
  if (v->is_double() && std::trunc(v->get_double()) == v->get_double() && std::fabs(v->get_double()) < 9.2e18)
    return static_cast<std::int64_t>(v->get_double());
  typeError(*v, key, "int");
}

std::optional<bool> optionalBool(const bj::object& o, std::string_view key) {
  auto* v = field(o, key);
  if (!v) return std::nullopt;
  if (!v->is_bool()) typeError(*v, key, "bool");
  return v->get_bool();
}

}  // namespace wendrift::params
