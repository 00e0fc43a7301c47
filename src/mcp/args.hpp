#pragma once
// Reading tool arguments and daemon answers as the agent server does:
// member names match in any letter case (the last match wins), unknown
// members are ignored, and a value of the wrong type fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace wendrift::mcp {

namespace bj = boost::json;

// The object in raw; null counts as empty. Throws "unexpected end of JSON
// input" for an empty text, and a reader's failure for anything else that
// is not an object.
bj::object decodeArgs(std::string_view raw);

// An object value; null counts as empty, any other kind throws.
bj::object asObject(const bj::value& v);

// The list in raw; null counts as empty.
bj::array decodeList(std::string_view raw);

const bj::value* member(const bj::object& o, std::string_view name);
std::string_view kindOf(const bj::value& v);

// Absent and null give nullopt; another type throws
// "json: cannot unmarshal <kind> into field <name> of type <type>".
std::optional<std::string> readString(const bj::object& o, std::string_view name);
std::optional<std::int64_t> readInt(const bj::object& o, std::string_view name);
std::optional<bool> readBool(const bj::object& o, std::string_view name);

[[noreturn]] void throwInvalidArguments(const std::exception& cause);

// A tool's arguments as read(o) takes them from the decoded object; any
// failure is "invalid arguments: <cause>".
template <typename Read>
auto readArguments(std::string_view raw, Read read) {
  try {
    return read(decodeArgs(raw));
  } catch (const std::exception& e) {
    throwInvalidArguments(e);
  }
}

}  // namespace wendrift::mcp
