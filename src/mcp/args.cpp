/*
 * Decodes raw JSON into an object or a list and reads typed members out of it. The typed readers
 * go through single, which finds a member in any letter case and files it under the requested
 * name, so the params readers can look it up exactly and do the type check. Failures are thrown,
 * and readArguments passes them to throwInvalidArguments for the common prefix.
 */
#include "mcp/args.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/params.hpp"
#include "base/strings.hpp"

namespace wendrift::mcp {

bj::object decodeArgs(std::string_view raw) {
  // Checked before parsing so that blank text, spaces included, gets its own message.
  if (trimSpace(raw).empty()) throw Error("unexpected end of JSON input");
  auto v = json::tryParse(raw);
  if (!v) throw Error("invalid character in JSON input");
  return asObject(*v);
}

bj::object asObject(const bj::value& v) {
  if (v.is_null()) return {};
  if (!v.is_object()) throw Error(fmt::format("json: cannot unmarshal {} into an object", kindOf(v)));
  return v.get_object();
}

bj::array decodeList(std::string_view raw) {
  if (trimSpace(raw).empty()) throw Error("unexpected end of JSON input");
  auto v = json::tryParse(raw);
  if (!v) throw Error("invalid character in JSON input");
  if (v->is_null()) return {};
  if (!v->is_array()) throw Error(fmt::format("json: cannot unmarshal {} into a list", kindOf(*v)));
  return std::move(v->as_array());
}

const bj::value* member(const bj::object& o, std::string_view name) {
  const bj::value* found = nullptr;
  // There is no early exit, because the last match wins: {"url":"a","URL":"b"} gives "b". The
  // result points into o and is valid only while o lives unchanged.
  for (auto& kv : o)
    if (equalFold(kv.key(), name)) found = &kv.value();
  return found;
}

std::string_view kindOf(const bj::value& v) { return params::kindName(v); }

namespace {

// One member under its canonical name, so the shared readers apply.
bj::object single(const bj::object& o, std::string_view name) {
  // {"Password":"x"} read as "password" becomes {"password":"x"}. With no match the object stays
  // empty, which the readers report as nullopt.
  bj::object one;
  if (auto* v = member(o, name)) one[name] = *v;
  return one;
}

}  // namespace

std::optional<std::string> readString(const bj::object& o, std::string_view name) {
  return params::optionalString(single(o, name), name);
}

std::optional<std::int64_t> readInt(const bj::object& o, std::string_view name) {
  return params::optionalInt(single(o, name), name);
}

std::optional<bool> readBool(const bj::object& o, std::string_view name) {
  return params::optionalBool(single(o, name), name);
}

void throwInvalidArguments(const std::exception& cause) { throw Error::wrap("invalid arguments", cause); }

}  // namespace wendrift::mcp
