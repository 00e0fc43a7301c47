#pragma once
// Lenient reading of a record's JSON object: absent keys and null leave the
// field as it is, unknown keys are ignored, a value of the wrong type throws
// Error naming the record and the key.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/time.hpp"

namespace wendrift::models {

class JsonReader {
 public:
  // Throws when the value is neither an object nor null.
  JsonReader(const boost::json::value& v, std::string_view record);

  void read(std::string_view key, std::string& out) const;
  void read(std::string_view key, bool& out) const;
  void read(std::string_view key, int& out) const;
  void read(std::string_view key, std::int64_t& out) const;
  // RFC 3339 text.
  void read(std::string_view key, Time& out) const;
  // An integer count of nanoseconds.
  void read(std::string_view key, std::chrono::nanoseconds& out) const;
  void read(std::string_view key, std::map<std::string, std::string>& out) const;

 private:
  const boost::json::value* find(std::string_view key) const;
  [[noreturn]] void mismatch(std::string_view key, const boost::json::value& v, std::string_view type) const;

  const boost::json::object* obj_ = nullptr;
  std::string record_;
};

}  // namespace wendrift::models
