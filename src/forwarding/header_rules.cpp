/*
 * Edits Beast header fields in place and turns them into the lower-cased map that records keep.
 * Removal and first-value look-ups walk the field list once and compare Beast's field numbers.
 * FieldsTarget passes rule edits on to the fields and keeps one flag about X-Forwarded-For, so the
 * order of the rules decides its final value. headerMap feeds each field it does not skip to
 * addToHeaderMap, which does the joining.
 */
#include "forwarding/header_rules.hpp"

#include <algorithm>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "base/strings.hpp"

namespace wendrift::forwarding {

namespace http = boost::beast::http;
using boost::beast::iequals;

namespace {
constexpr std::string_view kForwardedFor = "X-Forwarded-For";

// A field's name as the records keep it.
std::string lowerName(const http::fields::value_type& field) {
  // Names Beast doesn't know share one number, so their text must come from the field itself.
  if (field.name() == http::field::unknown) return toLower(field.name_string());
  return std::string(lowerFieldName(field.name()));
}
}  // namespace

// Lower-cased once per known name rather than once per captured field.
std::string_view lowerFieldName(http::field name) {
  // Built on the first call and not changed afterwards, so the returned views stay valid between
  // calls.
  static const std::vector<std::string> known = [] {
    std::vector<std::string> names;
    // Starts at 0 and includes xref, so a name's number is also its index in the vector.
    for (unsigned i = 0; i <= static_cast<unsigned>(http::field::xref); ++i)
      names.push_back(toLower(http::to_string(static_cast<http::field>(i))));
    return names;
  }();
  return known[static_cast<std::size_t>(name)];
}

void eraseFields(http::fields& f, const FieldSet& names) {
  // erase returns the following iterator; stepping from the erased one would be invalid.
  for (auto it = f.begin(); it != f.end();) it = names.contains(it->name()) ? f.erase(it) : std::next(it);
}

std::string_view firstValue(const http::fields& f, http::field name) {
  for (const auto& field : f)
    if (field.name() == name) return field.value();
  return {};
}

void FieldsTarget::setHost(const std::string& host) { f_.set(http::field::host, host); }

void FieldsTarget::set(const std::string& name, const std::string& value) {
  if (iequals(name, kForwardedFor)) xffRemoved_ = false;
  f_.set(name, value);
}

void FieldsTarget::append(const std::string& name, const std::string& value) {
  if (iequals(name, kForwardedFor)) xffRemoved_ = false;
  f_.insert(name, value);
}

void FieldsTarget::remove(const std::string& name) {
  if (iequals(name, kForwardedFor)) xffRemoved_ = true;
  f_.erase(name);
}

models::Headers headerMap(const http::fields& f, std::initializer_list<std::string_view> skip) {
  models::Headers out;
  for (const auto& field : f) {
    auto skipped = [&](std::string_view s) { return iequals(s, field.name_string()); };
    if (std::any_of(skip.begin(), skip.end(), skipped)) continue;
    addToHeaderMap(out, lowerName(field), field.value());
  }
  return out;
}

void addToHeaderMap(models::Headers& map, std::string lowerName, std::string_view value) {
  // A repeated field is found by the same look-up that would place it.
  auto [it, inserted] = map.try_emplace(std::move(lowerName), value);
  // try_emplace leaves an existing value untouched, so "a" followed by "b" becomes "a, b".
  if (!inserted) {
    it->second += ", ";
    it->second += value;
  }
}

}  // namespace wendrift::forwarding
