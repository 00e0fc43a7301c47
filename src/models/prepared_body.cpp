/*
 * Defines the JSON form of PreparedBody: the table pairs each member with its key, and the two
 * error members carry kOmitEmpty. The pointer parameter of recordFields is never read; it only
 * ties the overload to the type.
 */
#include "models/prepared_body.hpp"

#include <boost/describe/class.hpp>

namespace wendrift::models {

BOOST_DESCRIBE_STRUCT(PreparedBody, (), (type, content, originalContent, error, errorMessage))
constexpr auto recordFields(const PreparedBody*) {
  using enum record::Rule;
  return record::table("PreparedBody", {{"type", "type"},
                                        {"content", "content"},
                                        {"originalContent", "original_content"},
                                        {"error", "error", kOmitEmpty},
                                        {"errorMessage", "error_message", kOmitEmpty}});
}

WD_JSON_RECORD_DEFINE(PreparedBody)

}  // namespace wendrift::models
