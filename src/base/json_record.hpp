/*
 * Converts between Boost.JSON values and described structs, picking each member's conversion from
 * its C++ type at compile time. readRecord and writeRecord walk the record's table and hand each
 * member to readValue or writeValue, which recurse into containers and return to the record
 * functions for nested records. Mismatches leave as exceptions, and a record being read is filled
 * in place, so fields read before a throw keep their new values.
 */
#pragma once
// The JSON reader and writer of every described record (record.hpp).
//
// Writing follows the table: keys in declared order, each with its omit rule.
// Reading is lenient as Go's decoder is: absent keys and null keep the field
// as it is, unknown keys are ignored. A value of the wrong type throws
// "json: cannot unmarshal <kind> into field <key> of type <type>". Integers
// are whole JSON numbers within the field's range; a number with a fraction
// or an exponent is refused, as Go refuses it.
//
// WD_JSON_RECORD(T) declares the tag_invoke pair; WD_JSON_RECORD_DEFINE(T)
// defines it through this reader and writer.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/conversion.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "base/record.hpp"
#include "base/time.hpp"

namespace wendrift::json {

namespace bj = boost::json;

// Callers use the value straight after a failed check with no return between, so these two must
// throw on every path.
[[noreturn]] void cannotUnmarshal(const bj::value& v, std::string_view key, std::string_view type);
[[noreturn]] void notARecord(const bj::value& v, std::string_view record);
std::int64_t readInteger(const bj::value& v, std::string_view key, std::string_view type, std::int64_t min,
                         std::int64_t max);
std::uint64_t readUnsigned(const bj::value& v, std::string_view key, std::string_view type, std::uint64_t max);
Time readTime(const bj::value& v, std::string_view key);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
// Matches only std::string keys with the default ordering, which is what gives written maps their
// sorted keys.
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
constexpr std::string_view integerName() {
  // The size test depends on T, so the assertion fires only when an unlisted integer type is used.
  // A new width needs its name here before a record can read it.
  if constexpr (std::same_as<T, int>) return "int";
  else if constexpr (std::same_as<T, std::int64_t>) return "int64";
  else if constexpr (std::same_as<T, std::uint32_t>) return "uint32";
  else if constexpr (std::same_as<T, std::uint64_t>) return "uint64";
  else static_assert(sizeof(T) == 0, "no JSON name for this integer type");
}

// The type named in a mismatch: Go's names for scalars and string
// collections, the record's name for a record.
template <class T>
constexpr std::string_view typeName() {
  // Exact types come before the general ones they also satisfy: bool is integral too, and a vector
  // of strings would otherwise be called "array".
  if constexpr (std::same_as<T, std::string>) return "string";
  else if constexpr (std::same_as<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return integerName<T>();
  else if constexpr (std::same_as<T, Time>) return "time";
  else if constexpr (std::same_as<T, std::vector<std::string>>) return "[]string";
  else if constexpr (IsVector<T>::value) return "array";
  else if constexpr (std::same_as<T, std::map<std::string, std::string>>) return "map[string]string";
  else if constexpr (IsMap<T>::value) return "object";
  else if constexpr (record::Described<T>) return record::kTable<T>.name;
  else return "value";
}

template <class T>
bool isEmpty(const T& v) {
  // Emptiness is about presence for an optional: one holding false or an empty record is not
  // empty. A bj::value is empty only when null, so an empty array in it is still written.
  if constexpr (std::same_as<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::same_as<T, Time>) return isZero(v);
  else if constexpr (std::same_as<T, std::chrono::nanoseconds>) return v.count() == 0;
  else if constexpr (std::same_as<T, bj::value>) return v.is_null();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else return v.empty();
}

}  // namespace detail

// Declared ahead because readValue and writeValue call these for nested records, and a record from
// another namespace would not lead lookup here.
template <record::Described T>
void readRecord(const bj::value& v, T& out);
template <record::Described T>
bj::object writeRecord(const T& r);

// One member's value, read into out.
template <class T>
void readValue(const bj::value& v, std::string_view key, T& out) {
  // The bool branch must precede the integral ones, which would accept bool as well. Elements are
  // read under the key of the enclosing field, so a 1 inside "tags" is reported against tags, with
  // the element type string.
  if constexpr (std::same_as<T, std::string>) {
    if (!v.is_string()) cannotUnmarshal(v, key, "string");
    out.assign(v.get_string().data(), v.get_string().size());
  } else if constexpr (std::same_as<T, bool>) {
    if (!v.is_bool()) cannotUnmarshal(v, key, "bool");
    out = v.get_bool();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    // The limits of T make the narrowing cast lossless: 2147483648 is refused for a 32-bit int
    // instead of wrapping.
    out = static_cast<T>(readInteger(v, key, detail::typeName<T>(), std::numeric_limits<T>::min(),
                                     std::numeric_limits<T>::max()));
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<T>(readUnsigned(v, key, detail::typeName<T>(), std::numeric_limits<T>::max()));
  } else if constexpr (std::same_as<T, Time>) {
    out = readTime(v, key);
  } else if constexpr (std::same_as<T, std::chrono::nanoseconds>) {
    // A duration is a whole count of nanoseconds, so 1500 means 1.5 microseconds.
    out = std::chrono::nanoseconds(readInteger(v, key, "int64", std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max()));
  } else if constexpr (std::same_as<T, bj::value>) {
    out = v;
  } else if constexpr (detail::IsOptional<T>::value) {
    // Reading into a fresh value replaces the optional's old content instead of merging with it,
    // and leaves out untouched if the read throws.
    typename T::value_type inner{};
    readValue(v, key, inner);
    out = std::move(inner);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is_array()) cannotUnmarshal(v, key, detail::typeName<T>());
    // Collected aside so that a bad element leaves the old vector in place, and a good read
    // replaces it instead of appending.
    T items;
    items.reserve(v.get_array().size());
    // A null element is not skipped as a null member is: it reaches the branch for the element
    // type, where a string, for one, refuses it.
    for (const auto& item : v.get_array()) readValue(item, key, items.emplace_back());
    out = std::move(items);
  } else if constexpr (detail::IsMap<T>::value) {
    if (!v.is_object()) cannotUnmarshal(v, key, detail::typeName<T>());
    // Old entries go first, then new ones are read straight into out, so a throw leaves the map
    // partly filled.
    out.clear();
    for (const auto& m : v.get_object()) readValue(m.value(), key, out[std::string(m.key())]);
  } else if constexpr (record::Described<T>) {
    // Checked here so the error can name the field; readRecord knows only the record, and would
    // let null through.
    if (!v.is_object()) cannotUnmarshal(v, key, record::kTable<T>.name);
    // Merges into the existing record: keys absent from the object keep their current values.
    readRecord(v, out);
  } else {
    // Types without a branch above, double among them, use their own Boost.JSON conversion, whose
    // errors do not get the key.
    out = bj::value_to<T>(v);
  }
}

template <class T>
bj::value writeValue(const T& v, record::Rule rule = record::Rule::kAlways) {
  // The rule affects only optional<bool> and vectors here; leaving a key out is decided by
  // writeRecord. Nested calls pass no rule, so an empty vector inside another is written as [].
  if constexpr (std::same_as<T, std::string> || std::same_as<T, bool>) {
    return bj::value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return bj::value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return bj::value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::same_as<T, Time>) {
    return bj::value(formatRFC3339Nano(v));
  } else if constexpr (std::same_as<T, std::chrono::nanoseconds>) {
    return bj::value(static_cast<std::int64_t>(v.count()));
  } else if constexpr (std::same_as<T, bj::value>) {
    return v;
  } else if constexpr (std::same_as<T, std::optional<bool>>) {
    // Must come before the general optional branch, since an unset flag is written as true or
    // false and not as null.
    return bj::value(rule == record::Rule::kDefaultTrue ? v.value_or(true) : v.value_or(false));
  } else if constexpr (detail::IsOptional<T>::value) {
    // An unset optional becomes null, which readRecord skips, so it comes back unset.
    return v ? writeValue(*v) : bj::value();
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.empty() && rule == record::Rule::kNullWhenEmpty) return bj::value();
    bj::array a;
    a.reserve(v.size());
    for (const auto& item : v) a.push_back(writeValue(item));
    return a;
  } else if constexpr (detail::IsMap<T>::value) {
    bj::object o;
    o.reserve(v.size());
    // The map yields its keys in ascending order and the object keeps insertion order, so the
    // output is sorted.
    for (const auto& [k, item] : v) o.emplace(k, writeValue(item));
    return o;
  } else if constexpr (record::Described<T>) {
    return writeRecord(v);
  } else {
    return bj::value_from(v);
  }
}

template <record::Described T>
void readRecord(const bj::value& v, T& out) {
  if (v.is_null()) return;
  if (!v.is_object()) notARecord(v, record::kTable<T>.name);
  const bj::object& o = v.get_object();
  // The table drives the lookup, not the JSON object, which is why unknown keys are never noticed.
  record::forEachField<T>(out, [&](auto& member, const record::Field& f) {
    if (f.json == record::Rule::kAbsent) return;
    const bj::value* m = o.if_contains(f.key);
    if (m && !m->is_null()) readValue(*m, f.key, member);
  });
}

template <record::Described T>
T readRecord(const bj::value& v) {
  // Value initialization runs the member initializers, so these are what absent keys leave behind.
  T out{};
  readRecord(v, out);
  return out;
}

template <record::Described T>
bj::object writeRecord(const T& r) {
  bj::object o;
  o.reserve(record::kTable<T>.fields.size());
  record::forEachField<T>(r, [&](const auto& member, const record::Field& f) {
    using record::Rule;
    if (f.json == Rule::kAbsent) return;
    // The rule is a run-time value, so isEmpty is compiled for every visited member whatever its
    // rule; a type outside its branches needs an empty() method.
    if (f.json == Rule::kOmitEmpty && detail::isEmpty(member)) return;
    o[f.key] = writeValue(member, f.json);
  });
  return o;
}

}  // namespace wendrift::json

// Boost.JSON finds tag_invoke through the namespace of T, so use this in that namespace, in the
// header that declares T.
#define WD_JSON_RECORD(T)                                                                   \
  void tag_invoke(const ::boost::json::value_from_tag&, ::boost::json::value& jv, const T& r); \
  T tag_invoke(const ::boost::json::value_to_tag<T>&, const ::boost::json::value& jv);

// The functions are not inline: expand this in one source file per type, or linking meets
// duplicate definitions.
#define WD_JSON_RECORD_DEFINE(T)                                                              \
  void tag_invoke(const ::boost::json::value_from_tag&, ::boost::json::value& jv, const T& r) { \
    jv = ::wendrift::json::writeRecord(r);                                                    \
  }                                                                                           \
  T tag_invoke(const ::boost::json::value_to_tag<T>&, const ::boost::json::value& jv) {       \
    return ::wendrift::json::readRecord<T>(jv);                                               \
  }
