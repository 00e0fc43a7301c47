#include "forwarding/header_rules.hpp"

#include <algorithm>

#include <boost/beast/core/string.hpp>

#include "base/strings.hpp"

namespace wendrift::forwarding {

namespace http = boost::beast::http;
using boost::beast::iequals;

namespace {
constexpr std::string_view kForwardedFor = "X-Forwarded-For";
}  // namespace

void eraseFields(http::fields& f, std::span<const http::field> names) {
  for (auto it = f.begin(); it != f.end();)
    it = std::find(names.begin(), names.end(), it->name()) != names.end() ? f.erase(it) : std::next(it);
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
    std::string name = toLower(field.name_string());
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    // A repeated field is found by the same look-up that would place it.
    auto [it, inserted] = out.try_emplace(std::move(name), field.value());
    if (!inserted) {
      it->second += ", ";
      it->second += field.value();
    }
  }
  return out;
}

}  // namespace wendrift::forwarding
