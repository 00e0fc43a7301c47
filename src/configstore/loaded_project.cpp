#include "configstore/loaded_project.hpp"

#include <boost/json.hpp>

#include "configstore/json_codec.hpp"

namespace wendrift::configstore {

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const LoadedProject& v) {
  auto& o = jv.emplace_object();
  o["id"] = v.id;
  o["file_path"] = v.filePath;
  o["external"] = v.external;
  o["ephemeral"] = v.ephemeral;
  o["project"] = boost::json::value_from(v.project);
}

}  // namespace wendrift::configstore
