#include "models/prepared_body.hpp"

#include "models/json_reader.hpp"

namespace wendrift::models {

namespace bj = boost::json;

void tag_invoke(const bj::value_from_tag&, bj::value& jv, const PreparedBody& b) {
  bj::object o;
  o["type"] = b.type;
  o["content"] = b.content;
  o["original_content"] = b.originalContent;
  if (b.error) o["error"] = true;
  if (!b.errorMessage.empty()) o["error_message"] = b.errorMessage;
  jv = std::move(o);
}

PreparedBody tag_invoke(const bj::value_to_tag<PreparedBody>&, const bj::value& jv) {
  JsonReader in(jv, "PreparedBody");
  PreparedBody b;
  in.read("type", b.type);
  in.read("content", b.content);
  in.read("original_content", b.originalContent);
  in.read("error", b.error);
  in.read("error_message", b.errorMessage);
  return b;
}

}  // namespace wendrift::models
