#pragma once
// A stored body in the form a client shows as it is.

#include <string>

#include <boost/json/conversion.hpp>
#include <boost/json/value.hpp>

namespace wendrift::models {

struct PreparedBody {
  std::string type;  // "json", "text", "image", "binary" or "error"
  std::string content;
  std::string originalContent;
  bool error = false;
  std::string errorMessage;

  bool operator==(const PreparedBody&) const = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const PreparedBody& b);
PreparedBody tag_invoke(const boost::json::value_to_tag<PreparedBody>&, const boost::json::value& jv);

}  // namespace wendrift::models
