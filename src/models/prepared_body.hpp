#pragma once
// A stored body in the form a client shows as it is.

#include <string>

#include "base/json_record.hpp"

namespace wendrift::models {

struct PreparedBody {
  std::string type;  // "json", "text", "image", "binary" or "error"
  std::string content;
  std::string originalContent;
  bool error = false;
  std::string errorMessage;

  bool operator==(const PreparedBody&) const = default;
};

WD_JSON_RECORD(PreparedBody)

}  // namespace wendrift::models
