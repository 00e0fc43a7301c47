/*
 * Converts a LoadedProject to and from JSON, with the project itself nested under "project" and
 * handled by the record codec. Writing puts out all five members, while reading accepts any of
 * them missing.
 */
#include "configstore/loaded_project.hpp"

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/params.hpp"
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

LoadedProject tag_invoke(boost::json::value_to_tag<LoadedProject>, const boost::json::value& jv) {
  auto* o = jv.if_object();
  if (!o) throw Error("json: cannot unmarshal " + std::string(params::kindName(jv)) + " into LoadedProject");
  LoadedProject v;
  // An absent id or path reads as empty and an absent flag as false.
  v.id = params::optionalString(*o, "id").value_or("");
  v.filePath = params::optionalString(*o, "file_path").value_or("");
  v.external = params::optionalBool(*o, "external").value_or(false);
  v.ephemeral = params::optionalBool(*o, "ephemeral").value_or(false);
  // A missing or null project leaves the default, empty one.
  if (auto* p = o->if_contains("project"); p && !p->is_null()) v.project = boost::json::value_to<Project>(*p);
  return v;
}

}  // namespace wendrift::configstore
