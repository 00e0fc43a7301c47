/*
 * Flattens the config.show view into one list, going through projects, their services and their
 * endpoints, and can narrow that list to one provider. Decoding runs in a single try block that
 * ends in app::fatal, so a broken view ends the command and does not pass for a shorter list.
 */
#include "cli/public_urls.hpp"

#include <boost/json.hpp>

#include "app/cli.hpp"
#include "base/json.hpp"
#include "cli/daemon_calls.hpp"
#include "configstore/loaded_project.hpp"

namespace wendrift::cli {

namespace bj = boost::json;

std::vector<ConfiguredEndpoint> configuredEndpoints(client::Client& c) {
  std::string raw = callOrFatal(c, "config.show");
  std::vector<ConfiguredEndpoint> out;
  try {
    auto v = json::tryParse(raw);
    if (!v || !v->is_object()) throw Error("invalid configuration view from the daemon");
    auto* projects = v->as_object().if_contains("projects");
    // No projects is a valid, empty configuration; projects of another type is an error.
    if (!projects || projects->is_null()) return out;
    if (!projects->is_object()) throw Error("json: cannot unmarshal projects of the configuration view");
    for (const auto& [id, value] : projects->as_object()) {
      auto p = bj::value_to<configstore::LoadedProject>(value);
      for (const auto& [sid, svc] : p.project.services)
        for (const auto& e : svc.endpoints)
          if (!e.url.empty()) out.push_back({std::string(id), sid, e});
    }
  } catch (const std::exception& e) {
    app::fatal(e);
  }
  return out;
}

std::vector<configstore::Endpoint> publicEndpoints(client::Client& c) {
  std::vector<configstore::Endpoint> out;
  // The loop owns the returned list, so its endpoints can be moved out.
  for (auto& e : configuredEndpoints(c))
    if (e.endpoint.provider == "wendrift") out.push_back(std::move(e.endpoint));
  return out;
}

}  // namespace wendrift::cli
