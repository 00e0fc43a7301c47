#pragma once
// The params of the project, service and endpoint methods. Members are
// matched by name and others ignored; an absent or null member is empty; a
// member of the wrong type fails the call with "Invalid params: ...".

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value_to.hpp>

#include "configstore/json_codec.hpp"
#include "modules/module.hpp"

namespace wendrift::daemon {

// The endpoint a call addresses: project_id, service_id and idx.
struct EndpointRef {
  std::string projectId;
  std::string serviceId;
  int index = 0;
};

class CrudParams {
 public:
  // Absent params, invalid JSON or a non-object fail; null is all-empty.
  explicit CrudParams(const std::string& raw);

  std::string text(std::string_view key) const;
  // A value outside int's range becomes one no endpoint has.
  int index(std::string_view key) const;
  bool flag(std::string_view key) const;
  EndpointRef endpoint() const;

  // A record in its JSON form; typeName goes into the message for a non-object.
  template <class T>
  T record(std::string_view key, std::string_view typeName) const {
    const auto* v = member(key, boost::json::kind::object, typeName);
    if (!v) return T{};
    try {
      return boost::json::value_to<T>(*v);
    } catch (const std::exception& e) {
      modules::throwInvalidParams(e);
    }
  }

  template <class T>
  std::vector<T> list(std::string_view key) const {
    const auto* v = member(key, boost::json::kind::array, "array");
    std::vector<T> out;
    if (!v) return out;
    try {
      for (const auto& item : v->get_array()) out.push_back(boost::json::value_to<T>(item));
    } catch (const std::exception& e) {
      modules::throwInvalidParams(e);
    }
    return out;
  }

 private:
  // The member, nullptr when absent or null; throws when of another kind.
  const boost::json::value* member(std::string_view key, boost::json::kind kind, std::string_view typeName) const;

  boost::json::object o_;
};

}  // namespace wendrift::daemon
