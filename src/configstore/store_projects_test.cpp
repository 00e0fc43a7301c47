/*
 * Checks that each project, service and endpoint change leaves memory, the YAML file and the
 * published events in agreement. The fixture loads a store and adds one sample project. A test
 * then makes changes, decodes the file again with onDisk and compares it with what getProject
 * returns, while takeEvents drains and returns what was published since its last call. Refused
 * changes are run through failureOf or a try block, after which the file text must be unchanged
 * and the event list empty. Later tests cover concurrent writers, subscribers that read the store,
 * projects loaded with issues and files that do not parse.
 */
#include <thread>

#include "configstore/store_fixture_test.hpp"
#include "configstore/validate.hpp"
#include "configstore/yaml_codec.hpp"

namespace wendrift::configstore {
namespace {

using testing::StoreTest;
namespace fs = std::filesystem;

// Sets only the URL and leaves the other fields at their defaults, so tests can also use it as the
// base of an expected endpoint.
Endpoint local(std::string url) {
  Endpoint e;
  e.url = std::move(url);
  return e;
}

// Every test starts with project "demo", whose service "web" has a.local, b.local and c.local at
// indexes 0, 1 and 2. The index-based calls below depend on that order.
class StoreProjectsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store->load();
    std::map<std::string, Service> services;
    services["web"] = Service{"Web", "http://localhost:3000", {local("a.local"), local("b.local"), local("c.local")}};
    store->addProject("demo", "Demo", "", services);
    // Drops the event from adding "demo", so the event counts in the tests start from zero.
    takeEvents();
  }
  // Decodes the file afresh on each call, so comparing it with getProject shows whether memory and
  // disk agree.
  Project onDisk(const std::string& id) { return decodeProjectYAML(readFile(projectPath(id))); }
  // Returns an empty string when nothing was thrown, so comparing the result with a message also
  // fails if the change was accepted. Exceptions other than Error pass through to the test
  // framework.
  std::string failureOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }
};

TEST_F(StoreProjectsTest, AddProjectWritesTheFileAndChecksFirst) {
  EXPECT_EQ(modeOf(projectPath("demo")), 0600);
  EXPECT_EQ(onDisk("demo"), store->getProject("demo")->project);

  std::string before = readFile(projectPath("demo"));
  // These arguments are valid, so this call gets as far as the id lookup and fails there.
  EXPECT_EQ(failureOf([&] { store->addProject("demo", "Other", "", {}); }), "Project already exists");
  // The checks run before the id is looked up.
  std::map<std::string, Service> bad{{"s", Service{"", "ftp://x", {}}}};
  try {
    store->addProject("demo", "", "", bad);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, kErrInvalidConfiguration));
  }
  EXPECT_EQ(failureOf([&] { store->addProject("../escape", "", "", {}); }),
            "Invalid project ID: Contains invalid character \"/\"");
  // With the slash accepted, the id would have led out of the projects directory.
  EXPECT_FALSE(fs::exists(dir / "escape.yml"));
  EXPECT_EQ(readFile(projectPath("demo")), before);
  EXPECT_TRUE(takeEvents().empty());

  // The ephemeral flag comes from loading a file whose id has the quick prefix, not from adding
  // the project. It is therefore false right after addProject and true after the reload.
  store->addProject("_quick_tcp_1", "", "", {});
  EXPECT_FALSE(store->getProject("_quick_tcp_1")->ephemeral);
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"config.changed"});
  store->reload();
  EXPECT_TRUE(store->getProject("_quick_tcp_1")->ephemeral);
}

TEST_F(StoreProjectsTest, RemoveProjectToleratesAMissingFile) {
  // With the file already gone, the removal must still drop the project from memory and publish
  // its event. The second call then fails because the project is no longer known.
  fs::remove(projectPath("demo"));
  store->removeProject("demo");
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"config.changed"});
  EXPECT_EQ(failureOf([&] { store->removeProject("demo"); }), "Project not found");
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(StoreProjectsTest, ServiceChangesWriteTheFile) {
  // The file has no services key, so addService has to start from an empty service map.
  writeFile(projectPath("bare"), "name: Bare\n");
  store->reload();
  takeEvents();
  store->addService("bare", "db", "DB", "tcp://localhost:5432", {local("db.local")});
  Project p = onDisk("bare");
  ASSERT_TRUE(p.services.count("db"));
  // The endpoint was passed without a protocol; "tcp" follows from the scheme of the service
  // target.
  EXPECT_EQ(p.services.at("db").endpoints.at(0).protocol, "tcp");
  EXPECT_EQ(failureOf([&] { store->addService("bare", "db", "", "http://x", {}); }), "Service already exists");
  EXPECT_EQ(failureOf([&] { store->addService("nope", "db", "", "http://x", {}); }), "Project not found");
  EXPECT_EQ(failureOf([&] { store->removeService("bare", "zz"); }), "Service not found");

  store->updateService("bare", "db", "Database", "http://localhost:1", {});
  store->setServiceName("bare", "db", "D");
  store->setServiceTarget("bare", "db", "https://localhost:2");
  store->setProjectIcon("bare", "icon-data");
  store->setProjectName("bare", "B");
  p = onDisk("bare");
  EXPECT_EQ(p.name, "B");
  EXPECT_EQ(p.icon, "icon-data");
  EXPECT_EQ(p.services.at("db"), (Service{"D", "https://localhost:2", {}}));
  store->removeService("bare", "db");
  EXPECT_TRUE(onDisk("bare").services.empty());
  // One event each for addService, updateService, the two service setters, the two project setters
  // and removeService. The three refused calls above add none.
  EXPECT_EQ(takeEvents().size(), 7u);
  EXPECT_EQ(store->getService("demo", "web")->name, "Web");
  EXPECT_EQ(failureOf([&] { store->getService("demo", "x"); }), "Service not found");
}

TEST_F(StoreProjectsTest, FailedValidationWritesAndPublishesNothing) {
  std::string before = readFile(projectPath("demo"));
  // Differs from a.local only in case and must still count as a duplicate.
  Endpoint dup = local("A.local");
  Endpoint badProvider;
  // Provider names are case-sensitive: "wendrift" is accepted in other tests, the capitalised form
  // is not.
  badProvider.provider = "Wendrift";
  // Each entry must fail on its values alone. The project, service and index named are valid, so a
  // lookup error cannot stand in for the expected validation error.
  const std::function<void()> refused[] = {
      [&] { store->addEndpoint("demo", "web", dup); },
      [&] { store->updateEndpoint("demo", "web", 0, badProvider); },
      [&] { store->addService("demo", "x", "", "ftp://x", {}); },
      [&] { store->updateService("demo", "web", "", "", {}); },
      [&] { store->updateProject("demo", "", "", {{"x", Service{}}}); },
      // Setters the project check would otherwise let through.
      [&] { store->setEndpointScheme("demo", "web", 0, "HTTPS"); },
      [&] { store->setEndpointHeaders("demo", "web", 0, {HeaderEntry{"X", "", "replace", std::nullopt}}); },
      [&] { store->mutateEndpointExpect("demo", "web", 0, "", [](Endpoint& e) { e.policy = PolicyRef{"x"}; }); },
  };
  for (const auto& change : refused) {
    try {
      change();
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, kErrInvalidConfiguration)) << e.what();
    }
  }
  EXPECT_EQ(readFile(projectPath("demo")), before);
  EXPECT_TRUE(takeEvents().empty());
  // Memory must match the file as well, which shows that no half-applied change stayed behind in
  // the store.
  EXPECT_EQ(store->getProject("demo")->project, onDisk("demo"));
}

TEST_F(StoreProjectsTest, FailedFileWriteKeepsTheOldProject) {
  auto old = store->getProject("demo");
  // Moving the directory away leaves the writes with nowhere to go. It is moved back before the
  // checks so that the store's paths are valid again.
  fs::rename(projectsDir, projectsDir + ".gone");
  EXPECT_THROW(store->setProjectName("demo", "New"), Error);
  EXPECT_THROW(store->addProject("fresh", "", "", {}), Error);
  fs::rename(projectsDir + ".gone", projectsDir);
  // A change may reach memory only once its file is written, so the old name stays and "fresh" is
  // never registered.
  EXPECT_EQ(store->getProject("demo")->project, old->project);
  EXPECT_THROW(store->getProject("fresh"), Error);
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_TRUE(filesStartingWith(projectsDir, ".tmp-").empty());
}

TEST_F(StoreProjectsTest, EndpointChangesApplyDefaultsAndSetters) {
  store->addProject("db", "", "", {{"pg", Service{"", "tcp://localhost:5432", {}}}});
  Endpoint e;
  // Both values conflict with the tcp target of the service. The store overrides them: the
  // protocol becomes "tcp" and the proxy flag is turned off.
  e.protocol = "http";
  e.proxy = true;
  store->addEndpoint("db", "pg", e);
  const Endpoint& stored = store->getService("db", "pg")->endpoints.at(0);
  EXPECT_EQ(stored.protocol, "tcp");
  EXPECT_FALSE(stored.proxy);

  store->setEndpointEnabled("demo", "web", 1, false);
  store->setEndpointInspect("demo", "web", 1, true);
  store->setEndpointProxy("demo", "web", 1, false);
  store->setEndpointScheme("demo", "web", 1, "https");
  store->setEndpointBasicAuth("demo", "web", 1, {BasicAuth{"u", "p", std::nullopt}});
  store->setEndpointHeaders("demo", "web", 1, {HeaderEntry{"X", "1", "append", std::nullopt}});
  // Starts from the defaults and sets the same six fields as the calls above. Comparing whole
  // endpoints also shows that no setter disturbs another field.
  Endpoint want = local("b.local");
  want.enabled = false;
  want.inspect = true;
  want.proxy = false;
  want.scheme = "https";
  want.basicAuth = {BasicAuth{"u", "p", std::nullopt}};
  want.headers = {HeaderEntry{"X", "1", "append", std::nullopt}};
  EXPECT_EQ(onDisk("demo").services.at("web").endpoints.at(1), want);
  // Eight events: addProject, addEndpoint and the six setters.
  EXPECT_EQ(takeEvents().size(), 8u);

  // The valid indexes are 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(failureOf([&] { store->setEndpointEnabled("demo", "web", 3, true); }), "Endpoint index out of range");
  EXPECT_EQ(failureOf([&] { store->setEndpointEnabled("demo", "nope", 0, true); }), "Service not found");
  // The expected URL is compared exactly, case included, unlike the duplicate check. A caller
  // holding an outdated index thus gets an error and does not change the wrong endpoint.
  EXPECT_EQ(failureOf([&] {
              store->mutateEndpointExpect("demo", "web", 0, "A.local", [](Endpoint& e) { e.enabled = false; });
            }),
            "endpoint 0 no longer matches url \"A.local\": the config changed since it was read");
  store->mutateEndpointExpect("demo", "web", 0, "a.local", [](Endpoint& e) { e.enabled = false; });
  EXPECT_EQ(onDisk("demo").services.at("web").endpoints.at(0).enabled, false);
}

TEST_F(StoreProjectsTest, RemoveEndpointMovesLaterStatesDown) {
  // Gives each index its own tunnel URL, t0 to t2, so the checks below can tell which state ended
  // up where.
  for (int i = 0; i < 3; ++i) {
    models::EndpointState s;
    s.status = "connected";
    s.tunnelURL = "t" + std::to_string(i);
    store->setEndpointState("demo", "web", i, s);
  }
  models::EndpointState other;
  other.tunnelURL = "other";
  // "demo" has no service "api"; states are stored without looking up the project. This one must
  // survive the removal, because only states of the same service may move.
  store->setEndpointState("demo", "api", 1, other);
  takeEvents();

  // One index below the range and one equal to the endpoint count.
  for (int bad : {-1, 3})
    EXPECT_EQ(failureOf([&] { store->removeEndpoint("demo", "web", bad, ""); }), "Endpoint index out of range");
  EXPECT_EQ(failureOf([&] { store->removeEndpoint("demo", "web", 1, "B.local"); }),
            "endpoint 1 no longer matches url \"B.local\": the config changed since it was read");
  EXPECT_TRUE(takeEvents().empty());

  // Removing index 1 discards t1 and moves t2 from index 2 to 1, in step with c.local. Index 2
  // then reads as a default state. Without the move, c.local would show the state of the removed
  // b.local.
  store->removeEndpoint("demo", "web", 1, "b.local");
  // The removal event comes first and carries the index the endpoint had before the others moved
  // down.
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{
                              R"(endpoint.removed {"project_id":"demo","service_id":"web","idx":1})",
                              "config.changed"}));
  EXPECT_EQ(store->getEndpointState("demo", "web", 0).tunnelURL, "t0");
  EXPECT_EQ(store->getEndpointState("demo", "web", 1).tunnelURL, "t2");
  EXPECT_EQ(store->getEndpointState("demo", "web", 2), models::EndpointState{});
  EXPECT_EQ(store->getEndpointState("demo", "api", 1).tunnelURL, "other");
  auto urls = onDisk("demo").services.at("web").endpoints;
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[1].url, "c.local");
}

TEST_F(StoreProjectsTest, SetEndpointURL) {
  // Setting the URL the endpoint already has must not rewrite the file, which the unchanged
  // modification time shows.
  auto mtime = fs::last_write_time(projectPath("demo"));
  EXPECT_EQ(store->setEndpointURL("demo", "web", 0, "a.local"), "a.local");
  EXPECT_EQ(fs::last_write_time(projectPath("demo")), mtime);

  // The input is trimmed and lowercased and loses its underscore before it is stored; the return
  // value is the URL actually used.
  EXPECT_EQ(store->setEndpointURL("demo", "web", 0, " New_Name.Local "), "newname.local");
  EXPECT_EQ(onDisk("demo").services.at("web").endpoints.at(0).url, "newname.local");
  // Cleaned to b.local, which endpoint 1 already holds, so the first label gets a number:
  // b-2.local.
  EXPECT_EQ(store->setEndpointURL("demo", "web", 0, "B.local"), "b-2.local");
  // These inputs clean to no usable URL: one has no dot, one is only underscores, one is empty and
  // one has no label before its dot.
  for (const char* bad : {"nodot", "___", "", ".local"})
    EXPECT_EQ(failureOf([&] { store->setEndpointURL("demo", "web", 0, bad); }),
              "Invalid configuration: endpoint URL must not be empty")
        << bad;
  // This also covers the two successful renames above: setEndpointURL writes the file but
  // publishes no event itself.
  EXPECT_TRUE(takeEvents().empty());

  Endpoint tunnel;
  tunnel.provider = "wendrift";
  store->addEndpoint("demo", "web", tunnel);
  // An endpoint with this provider keeps its URL as given, capitals and underscore included. It
  // has index 3 because the three local endpoints come first.
  EXPECT_EQ(store->setEndpointURL("demo", "web", 3, "Brave_Fox.example.com"), "Brave_Fox.example.com");
}

TEST_F(StoreProjectsTest, LookupsByURL) {
  // Replaces c.local, so that name must be missing from the domain groups at the end.
  store->setEndpointURL("demo", "web", 2, "*.shop.local");
  store->addService("demo", "api", "", "http://localhost:4000", {local("api.shop.local")});
  Endpoint tunnel;
  tunnel.provider = "wendrift";
  tunnel.url = "Pub.Example.com";
  tunnel.inspect = false;
  store->addEndpoint("demo", "api", tunnel);

  // The lookup trims spaces, ignores case and drops the scheme, path and query. A port is kept, so
  // "b.local:80" below finds nothing.
  auto found = store->findEndpointByURL("  HTTPS://B.Local/path?q ");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->projectId, "demo");
  EXPECT_EQ(found->serviceId, "web");
  EXPECT_EQ(found->index, 1);
  EXPECT_EQ(found->endpoint.url, "b.local");
  EXPECT_FALSE(store->findEndpointByURL("https://"));
  EXPECT_FALSE(store->findEndpointByURL("b.local:80"));

  // This lookup ignores case too but does not trim, so the same URL with a leading space is not
  // found.
  auto cfg = store->resolveByEndpointURL("pub.example.COM");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->serviceId, "api");
  EXPECT_EQ(cfg->endpointIdx, 1);
  EXPECT_EQ(cfg->target, "http://localhost:4000");
  EXPECT_TRUE(cfg->proxied);
  EXPECT_FALSE(cfg->inspect);
  EXPECT_FALSE(store->resolveByEndpointURL(" pub.example.com"));

  // Sorted so that the check does not depend on the order returned. The wildcard and
  // api.shop.local both fall under shop.local, and the tunnel URL adds no group.
  auto groups = store->allDomainGroups();
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<std::string>{"a.local", "b.local", "shop.local"}));
}

TEST_F(StoreProjectsTest, ConcurrentWritersLoseNoChange) {
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and loop numbers make each id unique, such as "s2-7", so no add can fail as a
        // duplicate.
        std::string id = "s" + std::to_string(t) + "-" + std::to_string(i);
        store->addService("demo", id, "", "http://localhost:" + std::to_string(1000 + t), {});
      }
    });
  for (auto& t : threads) t.join();
  // 41 services: "web" plus 4 times 10. If two writers could start from the same old project, the
  // later write would drop the other's service and the count would fall short.
  EXPECT_EQ(onDisk("demo").services.size(), size_t(1 + kThreads * kEach));
  EXPECT_EQ(store->getProject("demo")->project, onDisk("demo"));
  EXPECT_EQ(takeEvents().size(), size_t(kThreads * kEach));
}

TEST_F(StoreProjectsTest, EventSubscribersMayReadTheStore) {
  std::string seen;
  // The handler reads the store from inside the publishing call. It would block if the event were
  // sent with the store's lock held, and would see the old name if the event came before the
  // change.
  auto unsubscribe = bus->subscribe(bus::topics::kConfigChanged,
                                    [&](const bus::Event&) { seen = store->getProject("demo")->project.name; });
  store->setProjectName("demo", "Renamed");
  // The handler refers to a local variable, so it must be detached before the test returns.
  unsubscribe();
  EXPECT_EQ(seen, "Renamed");
}

TEST_F(StoreProjectsTest, SettersCheckOnlyTheValueTheySet) {
  // Loaded with issues elsewhere in the project: a duplicate URL and an
  // unknown provider.
  writeFile(projectPath("messy"),
            "services:\n"
            "  web:\n    target: http://localhost:3000\n    endpoints:\n"
            "      - url: one.local\n      - url: shop.wendrift.test\n        provider: wendrift\n"
            "  api:\n    target: http://localhost:4000\n    endpoints:\n"
            "      - url: ONE.local\n      - provider: nobody\n");
  store->reload();
  ASSERT_TRUE(sink->contains("project has config issues"));
  takeEvents();

  // Each of these sets a value that is valid by itself, so the issues elsewhere in the file must
  // not block it.
  const std::function<void()> accepted[] = {
      [&] { store->setEndpointEnabled("messy", "web", 0, false); },
      [&] { store->setEndpointInspect("messy", "web", 0, false); },
      [&] { store->setEndpointProxy("messy", "web", 0, false); },
      [&] { store->setEndpointProxy("messy", "web", 1, true); },
      [&] { store->setEndpointScheme("messy", "web", 0, "https"); },
      [&] { store->setEndpointHeaders("messy", "web", 0, {HeaderEntry{"X", "1", "set", std::nullopt}}); },
      [&] { store->setEndpointBasicAuth("messy", "web", 0, {BasicAuth{"u", "p", std::nullopt}}); },
      [&] { store->mutateEndpointExpect("messy", "web", 0, "one.local", [](Endpoint& e) { e.enabled = true; }); },
      [&] { store->setServiceTarget("messy", "api", "https://localhost:4443"); },
      [&] { store->setProjectIcon("messy", "cart"); },
  };
  for (const auto& change : accepted) EXPECT_NO_THROW(change());
  // One event per accepted change, ten in all.
  EXPECT_EQ(takeEvents().size(), std::size(accepted));
  EXPECT_EQ(store->getProject("messy")->project, onDisk("messy"));
  EXPECT_EQ(onDisk("messy").services.at("api").target, "https://localhost:4443");

  std::string before = readFile(projectPath("messy"));
  // Pairs a change with the exact message it must give. The first five fail on the value being
  // set, not on the issues the file was loaded with.
  struct Case {
    std::function<void()> change;
    std::string message;
  } refused[] = {
      {[&] { store->setEndpointScheme("messy", "web", 0, "ftp"); },
       "Invalid configuration: Service \"web\" endpoint 0 has invalid scheme \"ftp\" (must be http or https)"},
      {[&] { store->setEndpointProxy("messy", "web", 1, false); },
       "Invalid configuration: Service \"web\" endpoint 1: proxy: false is not compatible with tunnel provider "
       "\"wendrift\""},
      {[&] { store->setEndpointHeaders("messy", "web", 0, {HeaderEntry{"X", "", "drop", std::nullopt}}); },
       "Invalid configuration: Service \"web\" endpoint 0 header 0 has invalid mode \"drop\" (must be set, "
       "append, or remove)"},
      {[&] { store->setServiceTarget("messy", "api", "ftp://x"); },
       "Invalid configuration: Service \"api\" target must use http, https, or tcp scheme"},
      {[&] { store->setServiceTarget("messy", "api", ""); }, "Invalid configuration: Service \"api\" target is required"},
      // The whole-project check stays where it belongs.
      {[&] { store->setProjectName("messy", "Messy"); },
       "Invalid configuration: Service \"api\" endpoint 1 has invalid provider \"nobody\""},
  };
  for (const auto& c : refused) EXPECT_EQ(failureOf(c.change), c.message);
  EXPECT_EQ(readFile(projectPath("messy")), before);
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(StoreProjectsTest, AProjectFileThatDoesNotParseIsNeverOverwritten) {
  // The bracket is never closed, so the YAML parser rejects the file.
  const std::string broken = "name: [hand edit\n";
  writeFile(projectPath("demo"), broken);
  store->reload();
  ASSERT_TRUE(sink->contains("invalid project YAML, skipping"));
  takeEvents();

  // The store still holds the "demo" it loaded earlier. Writing that copy back would destroy the
  // hand edit, so every change must be refused, even addProject, which reports the parse error and
  // not the taken id.
  const std::function<void()> changes[] = {
      [&] { store->setProjectName("demo", "Mine"); },
      [&] { store->setEndpointEnabled("demo", "web", 0, false); },
      [&] { store->setServiceTarget("demo", "web", "http://localhost:1"); },
      [&] { store->addService("demo", "api", "", "http://localhost:2", {}); },
      [&] { store->setEndpointURL("demo", "web", 0, "z.local"); },
      [&] { store->addProject("demo", "", "", {}); },
  };
  for (const auto& change : changes) {
    std::string message = failureOf(change);
    // The message is the file path, then ": ", then the parser's text. Cutting off the path and
    // those two characters leaves the part that must also appear in the log.
    EXPECT_TRUE(message.starts_with(projectPath("demo") + ": yaml: ")) << message;
    // The reload's warning names the same failure.
    EXPECT_TRUE(sink->contains(message.substr(projectPath("demo").size() + 2))) << message;
  }
  EXPECT_EQ(readFile(projectPath("demo")), broken);
  EXPECT_TRUE(takeEvents().empty());

  // Mended by hand and reloaded: changes work again.
  writeFile(projectPath("demo"), "name: Fixed\nservices: {}\n");
  // A reload that parses the file lifts the refusal, and the next change builds on the mended
  // content, so the name is "Fixed".
  store->reload();
  store->setProjectIcon("demo", "ok");
  EXPECT_EQ(onDisk("demo").name, "Fixed");
  // A file that failed on the first load is refused as well, not replaced.
  writeFile(projectPath("fresh"), broken);
  store->reload();
  // "fresh" was never loaded, so the id is free in memory. Only the unreadable file on disk stands
  // in the way.
  EXPECT_NE(failureOf([&] { store->addProject("fresh", "", "", {}); }).find("yaml: "), std::string::npos);
  EXPECT_EQ(readFile(projectPath("fresh")), broken);
}

TEST_F(StoreProjectsTest, ProjectIdsThatCannotNameAFileAreRefused) {
  // The longest allowed id must work on a real file system: 251 characters plus ".yml" make 255,
  // the usual limit for a file name.
  EXPECT_NO_THROW(store->addProject(std::string(kMaxProjectIDLength, 'a'), "", "", {}));
  EXPECT_EQ(failureOf([&] { store->addProject(std::string(300, 'a'), "", "", {}); }),
            "Invalid project ID: Must be at most 251 characters");
}

}  // namespace
}  // namespace wendrift::configstore
