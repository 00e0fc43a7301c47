#pragma once
// The YAML reader and writer of every described record (record.hpp), over
// the YAML column of its table.
//
// Reading fails the whole text on a value of the wrong type ("yaml: line N:
// cannot unmarshal !!seq into string"); keys a record does not name are
// ignored; null keeps the field. Writing emits a block mapping in declared
// order, each key by its rule; strings that would read back as another type
// are double-quoted.
//
// A record whose YAML form a table cannot say defines, beside its table,
//   void yamlRead(const YAML::Node&, T&);   void yamlWrite(YAML::Emitter&, const T&);
// found by argument-dependent look-up; they may use readFields/writeFields
// for the rows the table does say (rows marked kOwnForm are left to them).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/record.hpp"

namespace wendrift::yaml {

using YAML::Node;

[[noreturn]] void cannotUnmarshal(const Node& n, std::string_view value, std::string_view into);
// A record is a mapping; null and absent give the zero record (false).
bool recordNode(const Node& n, std::string_view into);

void read(const Node& n, std::string& out);
void read(const Node& n, bool& out);
void read(const Node& n, std::int64_t& out);
void read(const Node& n, std::optional<bool>& out);
void read(const Node& n, std::vector<std::string>& out);

// The YAML 1.1 switch words, and true/false in their three spellings; a
// quoted scalar takes only the switch words.
std::optional<bool> boolWord(std::string_view s, bool quoted);
// True when a plain scalar of this text would read back as something other
// than this string (a bool, a number, null, empty).
bool needsQuotes(std::string_view s);
void writeString(YAML::Emitter& out, const std::string& s);

// The document of text; a syntax error throws "yaml: <reason>".
Node load(std::string_view text);
// The emitter's text with its final line feed; throws on an emitter error.
std::string finish(YAML::Emitter& out);

template <class T>
concept OwnForm = requires(const Node& n, T& r, YAML::Emitter& e) {
  yamlRead(n, r);
  yamlWrite(e, r);
};

template <record::Described T>
void readFields(const Node& n, T& out);
template <record::Described T>
void writeFields(YAML::Emitter& out, const T& r);

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else return v.empty();
}
}  // namespace detail

// One record from a mapping (the caller has checked the node).
template <class T>
void readRecord(const Node& n, T& out) {
  if constexpr (OwnForm<T>) yamlRead(n, out);
  else readFields(n, out);
}

template <class T>
void readValue(const Node& n, T& out) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                std::is_same_v<T, std::optional<bool>> || std::is_same_v<T, std::vector<std::string>>) {
    read(n, out);
  } else if constexpr (detail::IsOptional<T>::value) {
    using R = typename T::value_type;
    if (!recordNode(n, record::kTable<R>.name)) return;
    R v{};
    readRecord(n, v);
    out = std::move(v);
  } else if constexpr (detail::IsVector<T>::value) {
    using R = typename T::value_type;
    if (!n.IsDefined() || n.IsNull()) return;
    if (!n.IsSequence()) cannotUnmarshal(n, "", "[]" + std::string(record::kTable<R>.name));
    for (const auto& item : n) {
      if (!item.IsMap()) cannotUnmarshal(item, item.IsScalar() ? item.Scalar() : "", record::kTable<R>.name);
      readRecord(item, out.emplace_back());
    }
  } else if constexpr (detail::IsMap<T>::value) {
    using R = typename T::mapped_type;
    if (!recordNode(n, "map[string]" + std::string(record::kTable<R>.name))) return;
    for (const auto& kv : n) {
      std::string key;
      read(kv.first, key);
      R v{};
      if (recordNode(kv.second, record::kTable<R>.name)) readRecord(kv.second, v);
      out[key] = std::move(v);
    }
  } else {
    static_assert(sizeof(T) == 0, "no YAML form for this member type");
  }
}

template <record::Described T>
void readFields(const Node& n, T& out) {
  record::forEachField<T>(out, [&](auto& member, auto field) {
    constexpr record::Field f = decltype(field)::value;
    if constexpr (f.yaml != record::Rule::kAbsent && f.yaml != record::Rule::kOwnForm)
      readValue(n[std::string(f.keyOfYaml())], member);
  });
}

template <class T>
void writeRecord(YAML::Emitter& out, const T& r) {
  if constexpr (OwnForm<T>) {
    yamlWrite(out, r);
  } else {
    out << YAML::BeginMap;
    writeFields(out, r);
    out << YAML::EndMap;
  }
}

template <class T>
void writeValue(YAML::Emitter& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    writeString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out << v;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out << static_cast<long long>(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    writeValue(out, *v);
  } else if constexpr (detail::IsVector<T>::value) {
    out << YAML::BeginSeq;
    for (const auto& item : v) writeValue(out, item);
    out << YAML::EndSeq;
  } else if constexpr (detail::IsMap<T>::value) {
    if (v.empty()) out << YAML::Flow;
    out << YAML::BeginMap;
    for (const auto& [key, item] : v) {  // std::map: sorted keys
      out << YAML::Key;
      writeString(out, key);
      out << YAML::Value;
      writeValue(out, item);
    }
    out << YAML::EndMap;
  } else {
    writeRecord(out, v);
  }
}

// key: value, unless the rule leaves it out.
template <class T>
void writeMember(YAML::Emitter& out, std::string_view key, const T& v, record::Rule rule) {
  using record::Rule;
  if (rule == Rule::kAbsent) return;
  if constexpr (detail::IsOptional<T>::value) {
    if (!v) return;
  } else {
    if (rule == Rule::kOmitEmpty && detail::isEmpty(v)) return;
  }
  out << YAML::Key << std::string(key) << YAML::Value;
  writeValue(out, v);
}

template <record::Described T>
void writeFields(YAML::Emitter& out, const T& r) {
  record::forEachField<T>(r, [&](const auto& member, auto field) {
    constexpr record::Field f = decltype(field)::value;
    if constexpr (f.yaml != record::Rule::kAbsent && f.yaml != record::Rule::kOwnForm)
      writeMember(out, f.keyOfYaml(), member, f.yaml);
  });
}

}  // namespace wendrift::yaml
