// services.* over the socket, checked against the project file and the
// proxy listeners in the settings file.
#include "daemon/crud_fixture_test.hpp"

namespace wendrift::daemon::testing {
namespace {

using configstore::Endpoint;
using configstore::Project;
using configstore::Service;

// Builds the expected service with the same JSON conversion that is declared for Service, so a
// case can state its expectation as text. Malformed JSON throws and fails the test.
Service serviceOf(const std::string& json) { return bj::value_to<Service>(bj::parse(json)); }

// Splices the text in unquoted, so the argument must itself be a JSON value. The target is fixed
// as service docs in project demo; cases for other ids write their params out in full.
std::string addParams(const std::string& service) {
  return R"({"project_id":"demo","service_id":"docs","service":)" + service + "}";
}

// A services.add case that stores the service and switches on listeners.
CrudCase added(std::string name, std::string service, std::string listeners) {
  // Expects one config.changed for the project file and a second when a listener is switched on;
  // "http+https" still makes 2, not 3, as both listeners go on in one change. Designated
  // initialisers are evaluated in order, so listeners is tested for empty before it is moved from.
  return {.name = std::move(name),
          .method = "services.add",
          .params = addParams(service),
          .want = R"({"status":"ok"})",
          .edit =
              [service](Project& p) {
                // Parsed inside the edit from a captured copy of the text, so the lambda does not
                // depend on the parameters of added().
                auto s = serviceOf(service);
                // The store keeps endpoints with their defaults filled in, so the expectation
                // needs the same step; the bare request would not match the project file.
                for (auto& e : s.endpoints) configstore::applyEndpointDefaults(e, s.target);
                p.services["docs"] = s;
              },
          .configChanged = listeners.empty() ? 1 : 2,
          .surface = "mcp",
          .listeners = std::move(listeners)};
}

// The first cases vary scheme, proxy, provider and target to see which listeners follow; the later
// ones are refusals. In the duplicate case WEB.demo.local is sent and the error names
// web.demo.local, so letter case does not make two URLs distinct. The tcp cases cover a missing
// proxy value and an explicit true, and both must leave the listeners off.
TEST_F(CrudTest, ServicesAdd) {
  run({
      added("a proxied local endpoint switches the HTTP listener on",
            R"({"name":"Docs","target":"http://localhost:4000","endpoints":[{"url":"docs.demo.local"}]})", "http"),
      added("scheme https needs the HTTPS listener",
            R"({"target":"http://localhost:4000","endpoints":[{"url":"docs.demo.local","scheme":"https"}]})", "https"),
      added("both schemes, both listeners",
            R"({"target":"http://localhost:4000","endpoints":[{"url":"a.demo.local","scheme":"https"},{"url":"b.demo.local"}]})",
            "http+https"),
      added("proxy false: none", R"({"target":"http://localhost:4000","endpoints":[{"url":"docs.demo.local","proxy":false}]})",
            ""),
      added("tcp target without a proxy value: none",
            R"({"target":"tcp://localhost:6379","endpoints":[{"url":"redis.demo.local"}]})", ""),
      added("tcp target: the store drops the proxy switch, so none",
            R"({"target":"tcp://localhost:6379","endpoints":[{"url":"redis.demo.local","proxy":true}]})", ""),
      added("a tunnel endpoint: none",
            R"({"target":"http://localhost:4000","endpoints":[{"provider":"wendrift","url":"docs.example.net"}]})", ""),
      added("no endpoints", R"({"target":"http://localhost:4000"})", ""),
      {.name = "existing service",
       .method = "services.add",
       .params = R"({"project_id":"demo","service_id":"web","service":{"target":"http://localhost:1","endpoints":[{"url":"x.local"}]}})",
       .want = "error: Service already exists"},
      {.name = "unknown project",
       .method = "services.add",
       .params = R"({"project_id":"nope","service_id":"docs","service":{"target":"http://localhost:1","endpoints":[{"url":"x.local"}]}})",
       .want = "error: Project not found",
       .surfaceOf = "nope"},
      {.name = "invalid endpoint",
       .method = "services.add",
       .params = addParams(R"({"target":"http://localhost:4000","endpoints":[{"url":"x.local","scheme":"ftp"}]})"),
       .want = R"(error: Invalid configuration: Service "docs" endpoint 0 has invalid scheme "ftp" (must be http or https))"},
      {.name = "a URL another service has",
       .method = "services.add",
       .params = addParams(R"({"target":"http://localhost:4000","endpoints":[{"url":"WEB.demo.local"}]})"),
       .want = R"(error: Invalid configuration: Duplicate endpoint URL "web.demo.local" (in service "web" endpoint 0 and service "docs" endpoint 0))"},
      {.name = "service of the wrong type",
       .method = "services.add",
       .params = R"({"project_id":"demo","service_id":"docs","service":[1]})",
       .want = "error: Invalid params: json: cannot unmarshal array into field service of type Service"},
      {.name = "endpoints of the wrong type",
       .method = "services.add",
       .params = addParams(R"({"target":"http://localhost:4000","endpoints":{"url":"x.local"}})"),
       .want = "error: Invalid params: json: cannot unmarshal object into field endpoints of type array"},
  });
}

TEST_F(CrudTest, ServicesAddSwitchesOnOnlyWhatIsOff) {
  // Seeds the settings with HTTP on at 8081 and HTTPS off at 8443, so a change to either the
  // switch or the port would show in the checks below.
  auto keepPort = [](configstore::Store& s) {
    s.updateProxyConfig("http", [](configstore::ProxyConfig& p) { p = {true, 8081}; });
    s.updateProxyConfig("https", [](configstore::ProxyConfig& p) { p = {false, 8443}; });
  };
  // The seeding is handed to reset, so its own changes are made before the call whose events are
  // counted.
  reset({{"demo", kDemoProject}}, keepPort);
  auto a = call("services.add", addParams(R"({"target":"http://localhost:4000","endpoints":[{"url":"d.demo.local"}]})"));
  EXPECT_EQ(a.result, R"({"status":"ok"})");
  // The single event is the project's. A second would mean the settings were written although
  // nothing in them had to change.
  EXPECT_EQ(a.count("config.changed"), 1) << "the HTTP listener was on already";

  // Starts afresh because the next call adds docs with the same URL again, which would be refused
  // as an existing service.
  reset({{"demo", kDemoProject}}, keepPort);
  a = call("services.add",
           addParams(R"({"target":"http://localhost:4000","endpoints":[{"url":"d.demo.local","scheme":"https"}]})"));
  EXPECT_EQ(a.result, R"({"status":"ok"})");
  // One event for the project and one for the settings, where HTTPS goes from off to on.
  EXPECT_EQ(a.count("config.changed"), 2);
  auto settings = settingsOnDisk();
  // HTTP must be untouched by an https endpoint, and HTTPS must change its switch only: {false,
  // 8443} becomes {true, 8443}.
  EXPECT_EQ(settings.proxyHttp, (configstore::ProxyConfig{true, 8081}));
  EXPECT_EQ(settings.proxyHttps, (configstore::ProxyConfig{true, 8443})) << "the port is kept";
}

// Pins the order inside services.add: the service is stored first, and a failure to switch the
// listener on is logged, not returned to the caller.
TEST_F(CrudTest, ServicesAddSucceedsWhenTheListenerCannotBeSwitchedOn) {
  reset({{"demo", kDemoProject}});
  // Done after reset, so the store has already loaded its settings and only the later write fails.
  fs::remove_all(settingsDir);  // the settings file can no longer be written
  auto a = call("services.add", addParams(R"({"target":"http://localhost:4000","endpoints":[{"url":"d.demo.local"}]})"));
  EXPECT_EQ(a.result, R"({"status":"ok"})");
  // Only the project's event is expected; the settings change that failed must not be announced.
  EXPECT_EQ(a.count("config.changed"), 1);
  // Checks the store in memory, and the next line the file, as either could hold the service
  // without the other.
  EXPECT_TRUE(store().getService("demo", "docs"));
  EXPECT_NE(projectOnDisk("demo").find("d.demo.local"), std::string::npos);
  // Since the caller sees ok, the log is the one place where the failure shows. The captured lines
  // are printed when the check fails.
  EXPECT_TRUE(logs->contains("could not auto-enable proxy for new local endpoint")) << ::testing::PrintToString(logs->lines());
  EXPECT_TRUE(logs->contains("error=")) << ::testing::PrintToString(logs->lines());
}

// The first case removes db and a later one updates it with success, so the cases count on each
// starting from the initial project. Where an edit is given, it describes the whole expected
// difference: removal, replacement, or a single field for set-name and set-target. The update of
// db has a local endpoint like those that turn HTTP on in services.add, yet names no listeners.
TEST_F(CrudTest, ServicesRemoveUpdateAndFields) {
  run({
      {.name = "remove",
       .method = "services.remove",
       .params = R"({"project_id":"demo","service_id":"db"})",
       .want = R"({"status":"ok"})",
       .edit = [](Project& p) { p.services.erase("db"); },
       .configChanged = 1},
      {.name = "remove unknown service",
       .method = "services.remove",
       .params = R"({"project_id":"demo","service_id":"nope"})",
       .want = "error: Service not found"},
      {.name = "remove in unknown project",
       .method = "services.remove",
       .params = R"({"project_id":"nope","service_id":"db"})",
       .want = "error: Project not found"},
      {.name = "update replaces the service and switches no listener on",
       .method = "services.update",
       .params = R"({"project_id":"demo","service_id":"db","service":{"name":"Cache","target":"http://localhost:6000","endpoints":[{"url":"cache.demo.local"}]}})",
       .want = R"({"status":"ok"})",
       .edit = [](Project& p) { p.services["db"] = serviceOf(R"({"name":"Cache","target":"http://localhost:6000","endpoints":[{"url":"cache.demo.local"}]})"); },
       .configChanged = 1,
       .surface = "mcp"},
      {.name = "update to a tcp target applies its defaults",
       .method = "services.update",
       .params = R"({"project_id":"demo","service_id":"web","service":{"target":"tcp://localhost:22","endpoints":[{"url":"ssh.demo.local","proxy":true}]}})",
       .want = R"({"status":"ok"})",
       .edit = [](Project& p) {
         // Differs from the request on purpose: "proxy":true is gone and "protocol":"tcp" is
         // filled in, which is what the defaults make of an endpoint with a tcp target. The name
         // is absent too, since an update replaces the service and does not merge into it.
         p.services["web"] = serviceOf(R"({"target":"tcp://localhost:22","endpoints":[{"url":"ssh.demo.local","protocol":"tcp"}]})");
       },
       .configChanged = 1,
       .surface = "mcp"},
      {.name = "update unknown service",
       .method = "services.update",
       .params = R"({"project_id":"demo","service_id":"nope","service":{"target":"http://localhost:1"}})",
       .want = "error: Service not found"},
      {.name = "update without a target",
       .method = "services.update",
       .params = R"({"project_id":"demo","service_id":"web","service":{"name":"x"}})",
       .want = R"(error: Invalid configuration: Service "web" target is required)"},
      {.name = "set-name",
       .method = "services.set-name",
       .params = R"({"project_id":"demo","service_id":"web","name":"Website"})",
       .want = R"({"status":"ok"})",
       .edit = [](Project& p) { p.services["web"].name = "Website"; },
       .configChanged = 1},
      {.name = "set-name of unknown service",
       .method = "services.set-name",
       .params = R"({"project_id":"demo","service_id":"nope","name":"x"})",
       .want = "error: Service not found"},
      {.name = "set-target",
       .method = "services.set-target",
       .params = R"({"project_id":"demo","service_id":"web","target":"http://localhost:3001"})",
       .want = R"({"status":"ok"})",
       .edit = [](Project& p) { p.services["web"].target = "http://localhost:3001"; },
       .configChanged = 1},
      {.name = "set-target of the wrong type",
       .method = "services.set-target",
       .params = R"({"project_id":"demo","service_id":"web","target":3001})",
       .want = "error: Invalid params: json: cannot unmarshal number into field target of type string"},
  });
}

}  // namespace
}  // namespace wendrift::daemon::testing
