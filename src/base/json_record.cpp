/*
 * Holds the non-template half of the record reader: scalar checks that either return a converted
 * value or throw an error naming the field, the type and the kind of value found.
 */
#include "base/json_record.hpp"

#include <boost/json/serialize.hpp>

#include "base/error.hpp"
#include "base/params.hpp"

namespace wendrift::json {

void cannotUnmarshal(const bj::value& v, std::string_view key, std::string_view type) {
  throw errorf("json: cannot unmarshal {} into field {} of type {}", params::kindName(v), key, type);
}

void notARecord(const bj::value& v, std::string_view record) {
  throw errorf("json: cannot unmarshal {} into value of type {}", params::kindName(v), record);
}

std::int64_t readInteger(const bj::value& v, std::string_view key, std::string_view type, std::int64_t min,
                         std::int64_t max) {
  if (v.is_int64() && v.get_int64() >= min && v.get_int64() <= max) return v.get_int64();
  // A value above the int64 range, or one written from an unsigned field, has the uint64 kind. The
  // cast needs max to be non-negative.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(v.get_uint64());
  cannotUnmarshal(v, key, type);
}

std::uint64_t readUnsigned(const bj::value& v, std::string_view key, std::string_view type, std::uint64_t max) {
  if (v.is_uint64() && v.get_uint64() <= max) return v.get_uint64();
  // The sign is tested before the cast, as -1 would turn into 18446744073709551615 and pass a
  // uint64 max.
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<std::uint64_t>(v.get_int64()) <= max)
    return static_cast<std::uint64_t>(v.get_int64());
  cannotUnmarshal(v, key, type);
}

Time readTime(const bj::value& v, std::string_view key) {
  if (!v.is_string()) cannotUnmarshal(v, key, "time");
  auto t = parseRFC3339(v.get_string());
  // Serializing puts the rejected string in the message quoted and escaped.
  if (!t) throw errorf("parsing time {} for field {}: not RFC 3339", bj::serialize(v), key);
  return *t;
}

}  // namespace wendrift::json
