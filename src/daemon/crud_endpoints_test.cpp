// endpoints.* over the socket, checked against the project file, the proxy
// listeners in the settings file and the runtime states.
#include "daemon/crud_fixture_test.hpp"

namespace wendrift::daemon::testing {
namespace {

using configstore::BasicAuth;
using configstore::Endpoint;
using configstore::HeaderEntry;
using configstore::Project;

// The whole answer of a method that only confirms its change, compared as text.
constexpr const char* kOK = R"({"status":"ok"})";

// Builds the expected endpoint through the same JSON conversion the daemon uses, so fields left
// out of the text get the converter's defaults.
Endpoint endpointOf(const std::string& json) { return bj::value_to<Endpoint>(bj::parse(json)); }

// Shorthand for the cases' edit steps. The demo project's web service starts with two endpoints,
// web.demo.local at index 0 and api.demo.local at index 1. The index is not checked here, so a
// case must stay within those two.
Endpoint& web(Project& p, int i) { return p.services["web"].endpoints[static_cast<size_t>(i)]; }

// Covers which new endpoints switch a proxy listener on, and which are refused before anything is
// stored.
TEST_F(CrudTest, EndpointsAdd) {
  // The endpoint is pasted in as raw JSON, which lets a case send something that is not an object,
  // such as a bare string.
  auto addTo = [](const std::string& service, const std::string& endpoint) {
    return R"({"project_id":"demo","service_id":")" + service + R"(","endpoint":)" + endpoint + "}";
  };
  // A count of 2 stands for two separate writes: the endpoint in the project file, then the
  // listener in the settings. Where the listener is on already, or the endpoint is not proxied,
  // only the first one happens. The tcp case also expects protocol tcp to be filled in from the
  // service. In the case of a policy on a local endpoint the error names endpoint 2, since the new
  // endpoint would come after indexes 0 and 1.
  run({
      {.name = "a proxied local endpoint switches the HTTP listener on",
       .method = "endpoints.add",
       .params = addTo("web", R"({"url":"new.demo.local"})"),
       .want = kOK,
       .edit = [](Project& p) { p.services["web"].endpoints.push_back(endpointOf(R"({"url":"new.demo.local"})")); },
       .configChanged = 2,
       .surface = "mcp",
       .listeners = "http"},
      {.name = "scheme https: the HTTPS listener",
       .method = "endpoints.add",
       .params = addTo("web", R"({"url":"new.demo.local","scheme":"https"})"),
       .want = kOK,
       .edit = [](Project& p) { p.services["web"].endpoints.push_back(endpointOf(R"({"url":"new.demo.local","scheme":"https"})")); },
       .configChanged = 2,
       .surface = "mcp",
       .listeners = "https"},
      {.name = "the listener is on already: no settings write",
       .method = "endpoints.add",
       .params = addTo("web", R"({"url":"new.demo.local"})"),
       .want = kOK,
       .edit = [](Project& p) { p.services["web"].endpoints.push_back(endpointOf(R"({"url":"new.demo.local"})")); },
       .before = [](configstore::Store& s) { s.enableProxies(true, false); },
       .configChanged = 1,
       .surface = "mcp",
       .listeners = "http"},
      {.name = "a local endpoint of a tcp service is not proxied",
       .method = "endpoints.add",
       .params = addTo("db", R"({"url":"pg.demo.local"})"),
       .want = kOK,
       .edit = [](Project& p) { p.services["db"].endpoints.push_back(endpointOf(R"({"url":"pg.demo.local","protocol":"tcp"})")); },
       .configChanged = 1,
       .surface = "mcp"},
      {.name = "proxy false",
       .method = "endpoints.add",
       .params = addTo("web", R"({"url":"new.demo.local","proxy":false})"),
       .want = kOK,
       .edit = [](Project& p) { p.services["web"].endpoints.push_back(endpointOf(R"({"url":"new.demo.local","proxy":false})")); },
       .configChanged = 1,
       .surface = "mcp"},
      {.name = "policy with both ref and inline",
       .method = "endpoints.add",
       .params = addTo("web", R"({"provider":"wendrift","url":"p.example.net","policy":{"ref":"team","inline":{}}})"),
       .want = "error: Invalid params: Policy must be exactly one of ref or inline"},
      {.name = "policy with neither",
       .method = "endpoints.add",
       .params = addTo("web", R"({"provider":"wendrift","url":"p.example.net","policy":{}})"),
       .want = "error: Invalid params: Policy must be exactly one of ref or inline"},
      {.name = "policy on a local endpoint",
       .method = "endpoints.add",
       .params = addTo("web", R"({"url":"p.demo.local","policy":{"ref":"team"}})"),
       .want = R"(error: Invalid configuration: Service "web" endpoint 2: policy requires a Wendrift tunnel endpoint)"},
      {.name = "unknown service",
       .method = "endpoints.add",
       .params = addTo("nope", R"({"url":"new.demo.local"})"),
       .want = "error: Service not found"},
      {.name = "endpoint of the wrong type",
       .method = "endpoints.add",
       .params = addTo("web", R"("new.demo.local")"),
       .want = "error: Invalid params: json: cannot unmarshal string into field endpoint of type Endpoint"},
  });
}

// Covers the index checks shared by both methods, the optional URL check of remove, and the fact
// that update replaces the whole record.
TEST_F(CrudTest, EndpointsRemoveAndUpdate) {
  // The large index is 2 to the power of 32, which cut down to 32 bits would be 0 and would remove
  // the first endpoint; it has to be reported as out of range instead. The URL mismatch case asks
  // for index 0 with the URL of index 1, the situation of a caller whose list is out of date. The
  // https update expects no listener, unlike the same endpoint sent through endpoints.add. For the
  // tcp service, the expected record has protocol tcp, although the request did not name it.
  run({
      {.name = "remove by index",
       .method = "endpoints.remove",
       .params = R"({"project_id":"demo","service_id":"web","idx":0})",
       .want = kOK,
       .edit = [](Project& p) { p.services["web"].endpoints.erase(p.services["web"].endpoints.begin()); },
       .configChanged = 1},
      {.name = "remove with the expected URL",
       .method = "endpoints.remove",
       .params = R"({"project_id":"demo","service_id":"web","idx":1,"url":"api.demo.local"})",
       .want = kOK,
       .edit = [](Project& p) { p.services["web"].endpoints.pop_back(); },
       .configChanged = 1},
      {.name = "remove when the URL at the index changed",
       .method = "endpoints.remove",
       .params = R"({"project_id":"demo","service_id":"web","idx":0,"url":"api.demo.local"})",
       .want = R"(error: endpoint 0 no longer matches url "api.demo.local": the config changed since it was read)"},
      {.name = "remove past the end",
       .method = "endpoints.remove",
       .params = R"({"project_id":"demo","service_id":"web","idx":2})",
       .want = "error: Endpoint index out of range"},
      {.name = "an index beyond int does not wrap onto an endpoint",
       .method = "endpoints.remove",
       .params = R"({"project_id":"demo","service_id":"web","idx":4294967296})",
       .want = "error: Endpoint index out of range"},
      {.name = "negative index",
       .method = "endpoints.remove",
       .params = R"({"project_id":"demo","service_id":"web","idx":-1})",
       .want = "error: Endpoint index out of range"},
      {.name = "index of the wrong type",
       .method = "endpoints.remove",
       .params = R"({"project_id":"demo","service_id":"web","idx":"0"})",
       .want = "error: Invalid params: json: cannot unmarshal string into field idx of type int"},
      {.name = "update replaces the endpoint and switches no listener on",
       .method = "endpoints.update",
       .params = R"({"project_id":"demo","service_id":"web","idx":1,"endpoint":{"url":"v2.demo.local","scheme":"https"}})",
       .want = kOK,
       .edit = [](Project& p) { web(p, 1) = endpointOf(R"({"url":"v2.demo.local","scheme":"https"})"); },
       .configChanged = 1,
       .surface = "mcp"},
      {.name = "update of a tcp service's endpoint applies its defaults",
       .method = "endpoints.update",
       .params = R"({"project_id":"demo","service_id":"db","idx":0,"endpoint":{"url":"pg.demo.local","proxy":true}})",
       .want = kOK,
       .edit = [](Project& p) { p.services["db"].endpoints[0] = endpointOf(R"({"url":"pg.demo.local","protocol":"tcp"})"); },
       .configChanged = 1,
       .surface = "mcp"},
      {.name = "update past the end",
       .method = "endpoints.update",
       .params = R"({"project_id":"demo","service_id":"web","idx":9,"endpoint":{"url":"v2.demo.local"}})",
       .want = "error: Endpoint index out of range"},
      {.name = "update with an invalid endpoint",
       .method = "endpoints.update",
       .params = R"({"project_id":"demo","service_id":"web","idx":0,"endpoint":{"url":"x.demo.local","protocol":"udp"}})",
       .want = R"(error: Invalid configuration: Service "web" endpoint 0 has invalid protocol "udp" (must be http or tcp))"},
  });
}

// Covers the cascade from endpoint to service to project, and how the URL is matched.
TEST_F(CrudTest, EndpointsRemoveByURL) {
  // Adds a second project with one service and one endpoint, the smallest setup in which removing
  // a URL takes the project with it. The demo project cannot show this, as it has two services.
  auto solo = [](configstore::Store& s) {
    configstore::Project p = bj::value_to<Project>(bj::parse(
        R"({"name":"Solo","services":{"app":{"target":"http://localhost:5000","endpoints":[{"url":"solo.local"}]}}})"));
    s.addProject("solo", p.name, p.icon, p.services);
  };
  // The expected count follows the cascade, as each removal is its own store change: 1 for the
  // endpoint, 2 when the service goes too, 3 when the project follows. The answers list their keys
  // in alphabetical order, not in the order in which the handler adds them. Parameters of null are
  // valid JSON without a url and reach the handler's own check, while an empty string already
  // fails as JSON.
  run({
      {.name = "one of two endpoints: the service stays; scheme, path and case do not matter",
       .method = "endpoints.remove-by-url",
       .params = R"({"url":"https://API.Demo.local/some/path"})",
       .want = R"({"removed":true,"url":"api.demo.local"})",
       .edit = [](Project& p) { p.services["web"].endpoints.pop_back(); },
       .configChanged = 1},
      {.name = "the last endpoint of one of two services: the service goes, the project stays",
       .method = "endpoints.remove-by-url",
       .params = R"({"url":"db.example.net"})",
       .want = R"({"removed":true,"service_removed":true,"url":"db.example.net"})",
       .edit = [](Project& p) { p.services.erase("db"); },
       .configChanged = 2},
      {.name = "the only endpoint of the only service: the project goes",
       .method = "endpoints.remove-by-url",
       .params = R"({"url":"solo.local"})",
       .want = R"({"project_removed":true,"removed":true,"service_removed":true,"url":"solo.local"})",
       .files = {{"solo", "<none>"}},
       .before = solo,
       .configChanged = 3},
      {.name = "empty url",
       .method = "endpoints.remove-by-url",
       .params = R"({"url":""})",
       .want = "error: url is required"},
      {.name = "no url",
       .method = "endpoints.remove-by-url",
       .params = "null",
       .want = "error: url is required"},
      {.name = "a URL nobody has",
       .method = "endpoints.remove-by-url",
       .params = R"({"url":"nobody.local"})",
       .want = R"(error: No Public URL matching "nobody.local")"},
      {.name = "url of the wrong type",
       .method = "endpoints.remove-by-url",
       .params = R"({"url":["solo.local"]})",
       .want = "error: Invalid params: json: cannot unmarshal array into field url of type string"},
      {.name = "no params",
       .method = "endpoints.remove-by-url",
       .params = "",
       .want = "error: Invalid params: unexpected end of JSON input"},
  });
}

// Covers the setters that change one field, above all what a missing or null field means to each
// of them.
TEST_F(CrudTest, EndpointFieldSetters) {
  // Addresses an endpoint of the web service. The rest is pasted in after a comma, so it must hold
  // at least one member; that is why the case without "enabled" sends an unrelated one.
  auto at = [](int idx, const std::string& rest) {
    return R"({"project_id":"demo","service_id":"web","idx":)" + std::to_string(idx) + "," + rest + "}";
  };
  // A missing flag has to act as false. On the tunnel endpoint of db, a set-proxy call without
  // "proxy" is therefore refused for the same reason as an explicit false. The basic-auth case
  // without "auth" first stores an entry for bob and has no edit step: the file must be back at
  // its starting content, which shows that the list was cleared and the "basic_auth" member
  // ignored. Of these setters, only set-enabled is expected to record a surface.
  run({
      {.name = "set-enabled false",
       .method = "endpoints.set-enabled",
       .params = at(0, R"("enabled":false)"),
       .want = kOK,
       .edit = [](Project& p) { web(p, 0).enabled = false; },
       .configChanged = 1,
       .surface = "mcp"},
      {.name = "set-enabled without enabled switches off",
       .method = "endpoints.set-enabled",
       .params = at(1, R"("other":1)"),
       .want = kOK,
       .edit = [](Project& p) { web(p, 1).enabled = false; },
       .configChanged = 1,
       .surface = "mcp"},
      {.name = "set-enabled true",
       .method = "endpoints.set-enabled",
       .params = at(0, R"("enabled":true)"),
       .want = kOK,
       .edit = [](Project& p) { web(p, 0).enabled = true; },
       .configChanged = 1,
       .surface = "mcp"},
      {.name = "set-enabled past the end",
       .method = "endpoints.set-enabled",
       .params = at(2, R"("enabled":true)"),
       .want = "error: Endpoint index out of range"},
      {.name = "set-headers",
       .method = "endpoints.set-headers",
       .params = at(0, R"("headers":[{"name":"X-Env","value":"dev"},{"name":"Server","mode":"remove","enabled":false}])"),
       .want = kOK,
       .edit = [](Project& p) {
         // The values are given in the order name, value, mode, enabled. The request left out the
         // mode of X-Env, which must become "set", and the value of Server, which must become
         // empty. An enabled flag that was not sent stays unset, distinct from the false sent for
         // Server.
         web(p, 0).headers = {HeaderEntry{"X-Env", "dev", "set", std::nullopt}, HeaderEntry{"Server", "", "remove", false}};
       },
       .configChanged = 1},
      {.name = "set-headers with an invalid mode",
       .method = "endpoints.set-headers",
       .params = at(0, R"("headers":[{"name":"X-Env","mode":"replace"}])"),
       .want = R"(error: Invalid configuration: Service "web" endpoint 0 header 0 has invalid mode "replace" (must be set, append, or remove))"},
      {.name = "set-headers not a list",
       .method = "endpoints.set-headers",
       .params = at(0, R"("headers":{"name":"X-Env"})"),
       .want = "error: Invalid params: json: cannot unmarshal object into field headers of type array"},
      {.name = "set-basic-auth takes auth",
       .method = "endpoints.set-basic-auth",
       .params = at(1, R"("auth":[{"username":"ann","password":"s3cret"}])"),
       .want = kOK,
       .edit = [](Project& p) { web(p, 1).basicAuth = {BasicAuth{"ann", "s3cret", std::nullopt}}; },
       .configChanged = 1},
      {.name = "set-basic-auth without auth clears the list",
       .method = "endpoints.set-basic-auth",
       .params = at(1, R"("basic_auth":[{"username":"ann","password":"s3cret"}])"),
       .want = kOK,
       .before = [](configstore::Store& s) { s.setEndpointBasicAuth("demo", "web", 1, {BasicAuth{"bob", "pw", true}}); },
       .configChanged = 1},
      {.name = "set-basic-auth entry of the wrong type",
       .method = "endpoints.set-basic-auth",
       .params = at(1, R"("auth":[{"username":1}])"),
       .want = "error: Invalid params: json: cannot unmarshal number into field username of type string"},
      {.name = "set-proxy",
       .method = "endpoints.set-proxy",
       .params = at(0, R"("proxy":false)"),
       .want = kOK,
       .edit = [](Project& p) { web(p, 0).proxy = false; },
       .configChanged = 1},
      {.name = "set-proxy false on a tunnel endpoint",
       .method = "endpoints.set-proxy",
       .params = R"({"project_id":"demo","service_id":"db","idx":0})",
       .want = R"(error: Invalid configuration: Service "db" endpoint 0: proxy: false is not compatible with tunnel provider "wendrift")"},
      {.name = "set-scheme",
       .method = "endpoints.set-scheme",
       .params = at(0, R"("scheme":"https")"),
       .want = kOK,
       .edit = [](Project& p) { web(p, 0).scheme = "https"; },
       .configChanged = 1},
      {.name = "set-scheme invalid",
       .method = "endpoints.set-scheme",
       .params = at(0, R"("scheme":"gopher")"),
       .want = R"(error: Invalid configuration: Service "web" endpoint 0 has invalid scheme "gopher" (must be http or https))"},
      {.name = "set-inspect without inspect switches off",
       .method = "endpoints.set-inspect",
       .params = at(1, R"("inspect":null)"),
       .want = kOK,
       .edit = [](Project& p) { web(p, 1).inspect = false; },
       .configChanged = 1},
      {.name = "set-inspect of the wrong type",
       .method = "endpoints.set-inspect",
       .params = at(1, R"("inspect":"yes")"),
       .want = "error: Invalid params: json: cannot unmarshal string into field inspect of type bool"},
      {.name = "set-scheme in an unknown project",
       .method = "endpoints.set-scheme",
       .params = R"({"project_id":"nope","service_id":"web","idx":0,"scheme":"https"})",
       .want = "error: Project not found"},
  });
}

// Covers how a new URL is cleaned and made unique, and that the answer carries the stored form.
TEST_F(CrudTest, EndpointsSetURL) {
  // The URL goes through the JSON quoting function, unlike the pasted fragments of the other
  // tests, so a case can hold arbitrary text.
  auto at = [](const std::string& service, int idx, const std::string& url) {
    return R"({"project_id":"demo","service_id":")" + service + R"(","idx":)" + std::to_string(idx) + R"(,"url":)" +
           json::quote(url) + "}";
  };
  // In the first case the outer spaces and the underscore go and the letters become lower case,
  // which leaves newsite.demo.local. The second asks for the URL of endpoint 0 on endpoint 1, and
  // the number added to keep it unique lands in the demo label, giving web.demo-2.local. Setting
  // the stored URL again still expects one config.changed, since the handler publishes it without
  // looking for a difference. "!!!" has no usable character left after cleaning, so it fails as
  // empty. Tunnel URLs keep their capitals.
  run({
      {.name = "a local URL is cleaned",
       .method = "endpoints.set-url",
       .params = at("web", 0, "  New_Site.Demo.LOCAL "),
       .want = R"({"status":"ok","url":"newsite.demo.local"})",
       .edit = [](Project& p) { web(p, 0).url = "newsite.demo.local"; },
       .configChanged = 1,
       .surface = "mcp"},
      {.name = "a URL another endpoint has is made unique",
       .method = "endpoints.set-url",
       .params = at("web", 1, "web.demo.local"),
       .want = R"({"status":"ok","url":"web.demo-2.local"})",
       .edit = [](Project& p) { web(p, 1).url = "web.demo-2.local"; },
       .configChanged = 1,
       .surface = "mcp"},
      {.name = "the stored URL again: nothing written, config.changed all the same",
       .method = "endpoints.set-url",
       .params = at("web", 0, "web.demo.local"),
       .want = R"({"status":"ok","url":"web.demo.local"})",
       .configChanged = 1,
       .surface = "mcp"},
      {.name = "a tunnel URL is kept as given",
       .method = "endpoints.set-url",
       .params = at("db", 0, "PG.example.net"),
       .want = R"({"status":"ok","url":"PG.example.net"})",
       .edit = [](Project& p) { p.services["db"].endpoints[0].url = "PG.example.net"; },
       .configChanged = 1,
       .surface = "mcp"},
      {.name = "an unusable URL",
       .method = "endpoints.set-url",
       .params = at("web", 0, "!!!"),
       .want = "error: Invalid configuration: endpoint URL must not be empty"},
      {.name = "past the end",
       .method = "endpoints.set-url",
       .params = at("web", 5, "x.demo.local"),
       .want = "error: Endpoint index out of range"},
  });
}

// Shows that retry resets a failed endpoint's runtime state without touching the project file, and
// that state reads back what is stored.
TEST_F(CrudTest, EndpointsRetryAndState) {
  // Fills fields that a retry has to drop, along with the snapshot, which it has to keep. With
  // default values in them, the comparison further down could not tell a reset from a state left
  // as it was.
  models::EndpointState failed;
  failed.status = std::string(models::status::kError);
  failed.error = "edge refused";
  failed.errorCode = "quota";
  failed.fatal = true;
  failed.tunnelURL = "https://web.example.net";
  // A fixed time in the past, so a retry that kept the old time would fail the comparison with the
  // time taken just before the call.
  failed.updatedAt = Time(std::chrono::seconds(1'700'000'000));
  failed.snapshot = models::SnapshotState{"published", "done", ""};
  // The failed state goes straight into the store for index 1, api.demo.local, as no endpoint
  // method can set one.
  reset({{"demo", kDemoProject}}, [&](configstore::Store& s) { s.setEndpointState("demo", "web", 1, failed); });

  auto state = call("endpoints.state", R"({"project_id":"demo","service_id":"web","idx":1})");
  // Compared as text against the model's own JSON, so every field the model writes out must
  // survive the way through the store and the socket.
  EXPECT_EQ(state.result, json::write(bj::value_from(failed)));
  EXPECT_EQ(call("endpoints.state", R"({"project_id":"demo","service_id":"web","idx":7})").result,
            json::write(bj::value_from(models::EndpointState{})))
      << "past the end: the idle default";
  // Null parameters name no project and no index, and reading is still not an error: the answer is
  // the idle default, as for an index past the end.
  EXPECT_EQ(call("endpoints.state", "null").result, json::write(bj::value_from(models::EndpointState{})));
  EXPECT_EQ(call("endpoints.state", R"({"idx":true})").result,
            "error: Invalid params: json: cannot unmarshal bool into field idx of type int");

  // Taken before the call, so the new time can be checked against a lower bound.
  auto before = now();
  auto retry = call("endpoints.retry", R"({"project_id":"demo","service_id":"web","idx":1})");
  EXPECT_EQ(retry.result, kOK);
  // The order matters: the state is reset first, and only then does config.changed make the tunnel
  // module look again. The other way round, it could act while the old error is still in place.
  EXPECT_EQ(retry.notifications, (std::vector<std::string>{"endpoint.state.changed", "config.changed"}));
  EXPECT_EQ(surface::recall("demo"), "mcp");
  auto after = store().getEndpointState("demo", "web", 1);
  EXPECT_EQ(after.status, models::status::kIdle);
  EXPECT_GE(after.updatedAt, before);
  EXPECT_EQ(after.snapshot, failed.snapshot) << "the Snapshot sub-state is kept";
  models::EndpointState want;
  // The new time cannot be known in advance, so it is copied from the result; the lower bound
  // above has already checked it.
  want.updatedAt = after.updatedAt;
  want.snapshot = failed.snapshot;
  EXPECT_EQ(after, want) << "no other field is kept";
  // Runtime states are kept apart from the configuration, so a retry must leave the project file
  // exactly as it was.
  EXPECT_EQ(projectOnDisk("demo"), canonical(kDemoProject));

  // Neither the project nor the service is looked up, so a retry for an unknown endpoint answers
  // ok, is announced once and records a surface for a project that does not exist.
  retry = call("endpoints.retry", R"({"project_id":"nope","service_id":"x","idx":3})");
  EXPECT_EQ(retry.result, kOK) << "the endpoint need not exist";
  EXPECT_EQ(retry.count("config.changed"), 1);
  EXPECT_EQ(surface::recall("nope"), "mcp");
  // Empty parameters are not the same as null: they are not valid JSON, so the call fails while
  // parsing, before any state is reset.
  EXPECT_EQ(call("endpoints.retry", "").result, "error: Invalid params: unexpected end of JSON input");
}

}  // namespace
}  // namespace wendrift::daemon::testing
