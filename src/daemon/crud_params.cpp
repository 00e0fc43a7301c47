/*
 * Decodes a call's raw params once into a JSON object, then reads typed members from it on
 * request. A decoding or type error is rethrown as an invalid-params failure, so a handler gets a
 * usable value or the call ends. Text, index and flag readers turn a missing member into "", 0 or
 * false, which a caller cannot tell from the same value sent explicitly.
 */
#include "daemon/crud_params.hpp"

#include <climits>

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/params.hpp"

namespace wendrift::daemon {

namespace bj = boost::json;

CrudParams::CrudParams(const std::string& raw) {
  try {
    o_ = params::decodeObject(raw);
  } catch (const std::exception& e) {
    modules::throwInvalidParams(e);
  }
}

std::string CrudParams::text(std::string_view key) const {
  try {
    return params::optionalString(o_, key).value_or("");
  } catch (const std::exception& e) {
    modules::throwInvalidParams(e);
  }
}

int CrudParams::index(std::string_view key) const {
  std::int64_t v = 0;
  try {
    v = params::optionalInt(o_, key).value_or(0);
  } catch (const std::exception& e) {
    modules::throwInvalidParams(e);
  }
  // Narrowing would wrap a huge index onto a real endpoint.
  if (v < INT_MIN) return INT_MIN;
  // With a 32-bit int, 4294967297 would narrow to 1; it becomes INT_MAX instead.
  if (v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

bool CrudParams::flag(std::string_view key) const {
  try {
    return params::optionalBool(o_, key).value_or(false);
  } catch (const std::exception& e) {
    modules::throwInvalidParams(e);
  }
}

// A missing idx reads as 0, so it addresses index 0 rather than failing.
EndpointRef CrudParams::endpoint() const { return {text("project_id"), text("service_id"), index("idx")}; }

const bj::value* CrudParams::member(std::string_view key, bj::kind kind, std::string_view typeName) const {
  auto it = o_.find(key);
  // Null must be caught before the kind check, which would report it as a wrong type.
  if (it == o_.end() || it->value().is_null()) return nullptr;
  if (it->value().kind() != kind)
    modules::throwInvalidParams(errorf("json: cannot unmarshal {} into field {} of type {}",
                                       params::kindName(it->value()), key, typeName));
  // Points into o_, so it must not outlive this object.
  return &it->value();
}

}  // namespace wendrift::daemon
