// projects.* over the socket, checked against the project files.
#include "daemon/crud_fixture_test.hpp"

namespace wendrift::daemon::testing {
namespace {

using configstore::Project;

// Serves both as request text and as the expected file content. The file check passes it through
// canonical(), so member order and omitted defaults need not match what the store writes. Its
// name, icon and services all differ from the demo project's, so a partial replacement by
// projects.update would show up.
constexpr const char* kShop =
    R"({"name":"Shop","icon":"cart","services":{"web":{"target":"http://localhost:8080","endpoints":[{"url":"shop.local"}]}}})";

// The rejected adds rely on the CrudCase defaults: demo unchanged, no config.changed, no listener
// and surface "daemon". surfaceOf names the new id where the surface of that id matters; otherwise
// demo's is checked. Empty params and "null" fail at different stages: "" sends no params member
// and fails in decoding, while null decodes to an empty object, so the store rejects the empty id.
// The shop case expects listeners to stay "" although shop.local is a local endpoint. In the
// target 80 case, the error comes from converting the record, before the store is called.
TEST_F(CrudTest, ProjectsAdd) {
  run({
      {.name = "a project with a proxied local endpoint is stored; no listener goes on",
       .method = "projects.add",
       .params = std::string(R"({"id":"shop","project":)") + kShop + "}",
       .want = R"({"status":"ok"})",
       .files = {{"shop", kShop}},
       .configChanged = 1,
       .surface = "mcp",
       .surfaceOf = "shop"},
      {.name = "members not named are ignored",
       .method = "projects.add",
       .params = R"({"id":"bare","extra":[1],"project":{"name":"Bare","other":true}})",
       .want = R"({"status":"ok"})",
       .files = {{"bare", R"({"name":"Bare"})"}},
       .configChanged = 1,
       .surface = "mcp",
       .surfaceOf = "bare"},
      {.name = "existing id",
       .method = "projects.add",
       .params = R"({"id":"demo","project":{"name":"Other"}})",
       .want = "error: Project already exists"},
      {.name = "an id that would leave the projects folder",
       .method = "projects.add",
       .params = R"({"id":"../evil","project":{"name":"Evil"}})",
       .want = R"(error: Invalid project ID: Contains invalid character "/")",
       .files = {{"../evil", "<none>"}},
       .surfaceOf = "../evil"},
      {.name = "null params leave the id empty",
       .method = "projects.add",
       .params = "null",
       .want = "error: Invalid project ID: Must not be empty"},
      {.name = "invalid service",
       .method = "projects.add",
       .params = R"({"id":"bad","project":{"services":{"web":{"target":"ftp://x"}}}})",
       .want = R"(error: Invalid configuration: Service "web" target must use http, https, or tcp scheme)",
       .files = {{"bad", "<none>"}},
       .surfaceOf = "bad"},
      {.name = "project of the wrong type",
       .method = "projects.add",
       .params = R"({"id":"x","project":"Shop"})",
       .want = "error: Invalid params: json: cannot unmarshal string into field project of type Project",
       .files = {{"x", "<none>"}}},
      {.name = "a wrong type deep inside the project",
       .method = "projects.add",
       .params = R"({"id":"x","project":{"services":{"web":{"target":80}}}})",
       .want = "error: Invalid params: json: cannot unmarshal number into field target of type string",
       .files = {{"x", "<none>"}}},
      {.name = "id of the wrong type",
       .method = "projects.add",
       .params = R"({"id":7})",
       .want = "error: Invalid params: json: cannot unmarshal number into field id of type string"},
      {.name = "no params",
       .method = "projects.add",
       .params = "",
       .want = "error: Invalid params: unexpected end of JSON input"},
      {.name = "params not an object",
       .method = "projects.add",
       .params = R"(["shop"])",
       .want = "error: Invalid params: json: cannot unmarshal array into params object"},
  });
}

TEST_F(CrudTest, ProjectsRemoveAndUpdate) {
  run({
      {.name = "remove deletes the file",
       .method = "projects.remove",
       .params = R"({"id":"demo"})",
       .want = R"({"status":"ok"})",
       .demoRemoved = true,
       .configChanged = 1},
      {.name = "remove unknown",
       .method = "projects.remove",
       .params = R"({"id":"nope"})",
       .want = "error: Project not found"},
      {.name = "remove without params",
       .method = "projects.remove",
       .params = "",
       .want = "error: Invalid params: unexpected end of JSON input"},
      {.name = "update replaces the whole project and switches no listener on",
       .method = "projects.update",
       .params = std::string(R"({"id":"demo","project":)") + kShop + "}",
       .want = R"({"status":"ok"})",
       .edit = [](Project& p) { p = bj::value_to<Project>(bj::parse(kShop)); },
       .configChanged = 1,
       .surface = "mcp"},
      {.name = "update unknown",
       .method = "projects.update",
       .params = std::string(R"({"id":"nope","project":)") + kShop + "}",
       .want = "error: Project not found",
       .files = {{"nope", "<none>"}},
       .surfaceOf = "nope"},
      {.name = "update with duplicate URLs",
       .method = "projects.update",
       .params = R"({"id":"demo","project":{"services":{
           "a":{"target":"http://localhost:1","endpoints":[{"url":"same.local"}]},
           "b":{"target":"http://localhost:2","endpoints":[{"url":"SAME.local"}]}}}})",
       .want = R"(error: Invalid configuration: Duplicate endpoint URL "SAME.local" (in service "b" endpoint 0 and service "a" endpoint 0))"},
  });
}

// Each edit changes one field, but the whole file is compared, so a setter that disturbed the
// other fields or the services would fail. The surface stays "daemon" because neither setter
// records the caller. An absent name is written as empty, whereas an icon of false is refused
// instead of being taken as empty. config.changed is counted only if it arrives before the answer,
// so these cases also fix that order.
TEST_F(CrudTest, ProjectsSetNameAndIcon) {
  run({
      {.name = "name",
       .method = "projects.set-name",
       .params = R"({"id":"demo","name":"Renamed"})",
       .want = R"({"status":"ok"})",
       .edit = [](Project& p) { p.name = "Renamed"; },
       .configChanged = 1},
      {.name = "icon",
       .method = "projects.set-icon",
       .params = R"({"id":"demo","icon":"rocket"})",
       .want = R"({"status":"ok"})",
       .edit = [](Project& p) { p.icon = "rocket"; },
       .configChanged = 1},
      {.name = "absent name clears it",
       .method = "projects.set-name",
       .params = R"({"id":"demo"})",
       .want = R"({"status":"ok"})",
       .edit = [](Project& p) { p.name.clear(); },
       .configChanged = 1},
      {.name = "name of unknown project",
       .method = "projects.set-name",
       .params = R"({"id":"nope","name":"x"})",
       .want = "error: Project not found"},
      {.name = "icon of the wrong type",
       .method = "projects.set-icon",
       .params = R"({"id":"demo","icon":false})",
       .want = "error: Invalid params: json: cannot unmarshal bool into field icon of type string"},
  });
}

}  // namespace
}  // namespace wendrift::daemon::testing
