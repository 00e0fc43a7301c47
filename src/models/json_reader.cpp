/*
 * Reads typed fields out of one JSON object through a common lookup, find, and reports wrong types
 * through mismatch. The int and duration readers go through the 64-bit one, so they share its
 * checks. The reader keeps a pointer into the given value, which must outlive it.
 */
#include "models/json_reader.hpp"

#include <limits>

#include <boost/json/serialize.hpp>

#include "base/error.hpp"
#include "base/params.hpp"

namespace wendrift::models {

namespace bj = boost::json;

using params::kindName;

JsonReader::JsonReader(const bj::value& v, std::string_view record) : record_(record) {
  // A null record leaves obj_ unset, so each later lookup finds nothing and the fields keep their
  // values.
  if (v.is_null()) return;
  obj_ = v.if_object();
  if (!obj_) throw errorf("json: cannot unmarshal {} into value of type {}", kindName(v), record_);
}

const bj::value* JsonReader::find(std::string_view key) const {
  if (!obj_) return nullptr;
  auto* v = obj_->if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

void JsonReader::mismatch(std::string_view key, const bj::value& v, std::string_view type) const {
  throw errorf("json: cannot unmarshal {} into field {}.{} of type {}", kindName(v), record_, key, type);
}

void JsonReader::read(std::string_view key, std::string& out) const {
  auto* v = find(key);
  if (!v) return;
  if (!v->is_string()) mismatch(key, *v, "string");
  out = v->get_string();
}

void JsonReader::read(std::string_view key, bool& out) const {
  auto* v = find(key);
  if (!v) return;
  if (!v->is_bool()) mismatch(key, *v, "bool");
  out = v->get_bool();
}

void JsonReader::read(std::string_view key, std::int64_t& out) const {
  auto* v = find(key);
  if (!v) return;
  // Unsigned values are accepted up to the signed maximum. A number held as a double is refused
  // even when whole, so 1.0 fails like 1.5.
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get_uint64());
  } else {
    mismatch(key, *v, "int64");
  }
}

void JsonReader::read(std::string_view key, int& out) const {
  // Starts from the current value, so an absent key writes the same number back.
  std::int64_t wide = out;
  read(key, wide);
  // Out of range means a value was read, as wide otherwise still holds an int; so find cannot
  // return null here. 3000000000 passes the 64-bit read and fails at this point.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
    mismatch(key, *find(key), "int");
  out = static_cast<int>(wide);
}

void JsonReader::read(std::string_view key, Time& out) const {
  auto* v = find(key);
  if (!v) return;
  if (!v->is_string()) mismatch(key, *v, "time");
  auto t = parseRFC3339(v->get_string());
  if (!t) throw errorf("parsing time {} for field {}.{}: not RFC 3339", bj::serialize(*v), record_, key);
  out = *t;
}

void JsonReader::read(std::string_view key, std::chrono::nanoseconds& out) const {
  std::int64_t n = out.count();
  read(key, n);
  out = std::chrono::nanoseconds(n);
}

void JsonReader::read(std::string_view key, std::map<std::string, std::string>& out) const {
  auto* v = find(key);
  if (!v) return;
  if (!v->is_object()) mismatch(key, *v, "map[string]string");
  // Present headers replace the old entries instead of merging with them. A wrong value further on
  // throws with the map already partly filled.
  out.clear();
  for (auto& m : v->get_object()) {
    if (!m.value().is_string()) mismatch(key, m.value(), "string");
    out[std::string(m.key())] = m.value().get_string();
  }
}

}  // namespace wendrift::models
