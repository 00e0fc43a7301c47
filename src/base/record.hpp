#pragma once
// One description per record: Boost.Describe lists its members in declared
// order, and a small table gives each member its key and omit rule in every
// format it has. The readers and writers of each format walk the two
// together (json_record.hpp, yaml_record.hpp).
//
//   BOOST_DESCRIBE_STRUCT(Proxy, (), (enabled, port))
//   constexpr auto recordFields(const Proxy*) {
//     return record::table("Proxy", {{"enabled", "enabled"}, {"port", "port", Rule::kOmitEmpty}});
//   }
//
// Members without a row are not part of any format.

#include <array>
#include <cstddef>
#include <string_view>

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

namespace wendrift::record {

enum class Rule : unsigned char {
  kAbsent,         // the member has no key in this format
  kAlways,         // written whatever its value
  kOmitEmpty,      // left out when empty, zero, false or unset
  kDefaultTrue,    // an unset switch is written as true
  kNullWhenEmpty,  // an empty list is written as null
  kOwnForm,        // read and written by the record's own code for this format
};

struct Field {
  std::string_view member;
  std::string_view key;
  Rule json = Rule::kAlways;
  Rule yaml = Rule::kAbsent;
  // The YAML key when it differs from the JSON one.
  std::string_view yamlKey = {};

  constexpr std::string_view keyOfYaml() const { return yamlKey.empty() ? key : yamlKey; }
};

template <std::size_t N>
struct Table {
  std::string_view name;
  std::array<Field, N> fields;
};

template <std::size_t N>
constexpr Table<N> table(std::string_view name, const Field (&rows)[N]) {
  Table<N> t{name, {}};
  for (std::size_t i = 0; i < N; ++i) t.fields[i] = rows[i];
  return t;
}

// A record type with a table, found by argument-dependent look-up.
template <class T>
concept Described = requires { recordFields(static_cast<const T*>(nullptr)); };

template <Described T>
inline constexpr auto kTable = recordFields(static_cast<const T*>(nullptr));

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

namespace detail {

template <std::size_t N>
constexpr std::size_t rowOf(const Table<N>& t, std::string_view member) {
  for (std::size_t i = 0; i < N; ++i)
    if (t.fields[i].member == member) return i;
  return N;
}

template <template <class...> class L, class... D>
constexpr std::array<std::string_view, sizeof...(D)> namesOf(L<D...>*) {
  return {D::name...};
}

template <class T>
constexpr bool everyRowNamesAMember() {
  constexpr auto names = namesOf(static_cast<Members<T>*>(nullptr));
  for (const auto& f : kTable<T>.fields) {
    bool found = false;
    for (auto n : names) found = found || n == f.member;
    if (!found) return false;
  }
  return true;
}

}  // namespace detail

// One row as a constant, so a format can skip a member's code at compile
// time (decltype(f)::value); it also converts to the row itself.
template <class T, std::size_t Row>
struct FieldOf {
  static constexpr Field value = kTable<T>.fields[Row];
  constexpr operator const Field&() const { return value; }
};

// Calls fn(member, FieldOf<T, row>) for each member that has a row, in
// declared order.
template <Described T, class R, class Fn>
void forEachField(R& r, Fn&& fn) {
  static_assert(detail::everyRowNamesAMember<T>(), "a row of the record's table names no described member");
  boost::mp11::mp_for_each<Members<T>>([&](auto d) {
    using D = decltype(d);
    constexpr std::size_t row = detail::rowOf(kTable<T>, D::name);
    if constexpr (row < kTable<T>.fields.size()) fn(r.*D::pointer, FieldOf<T, row>{});
  });
}

}  // namespace wendrift::record
