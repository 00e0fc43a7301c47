/*
 * Checks the daemon settings and the loading of project files. Settings tests write or break the
 * settings file, load it, change it through the store's writers and compare the file text, the
 * snapshot from getDaemonConfig and the events. Project tests place files in the projects
 * directory and check what load and reload accept, keep or drop. Several tests make a write or
 * read fail on purpose, and the store must then still hold its earlier data and publish nothing.
 */
#include "configstore/store.hpp"

#include <atomic>
#include <thread>

#include "configstore/store_fixture_test.hpp"

namespace wendrift::configstore {
namespace {

using testing::StoreTest;
namespace fs = std::filesystem;

TEST_F(StoreTest, MissingSettingsFileGivesDefaultsAndFirstWriteCreatesIt) {
  store->load();
  EXPECT_EQ(*store->getDaemonConfig(), DaemonConfig{});
  // A missing settings file is a normal first start, so nothing is logged.
  EXPECT_TRUE(sink->lines().empty());
  EXPECT_TRUE(takeEvents().empty());

  DaemonConfig cfg;
  cfg.accountKey = "key-1";
  cfg.deviceId = "abc";
  store->setDaemonConfig(cfg);
  EXPECT_EQ(modeOf(configFile), 0600);
  // Only fields that differ from their defaults are written.
  EXPECT_EQ(readFile(configFile), "account-key: key-1\ndevice-id: abc\n");
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"config.changed"});
  EXPECT_TRUE(filesStartingWith(dir, ".tmp-").empty());
}

TEST_F(StoreTest, UnreadableSettingsAreKeptAsideNotOverwritten) {
  // The machine's identity survives: device-id and account-key are read
  // from the lines of a file that does not decode.
  struct Case {
    // The kept text is what the first write must carry over. Case four shows the line reading:
    // quotes, the carriage return and the trailing comment are dropped, and the indented device-id
    // is ignored. A value that opens a list or is an alias, as in cases one and five, is not kept.
    std::string text, warning, kept;
  } cases[] = {
      {"account-key: [oops\n", "invalid config.yml, using defaults", ""},
      {"account-key: secret\nproxy_http: {enabled: true, port: 70000}\n", "invalid config.yml values, using defaults",
       "account-key: secret\n"},
      {"account-key: secret\nproxy_https: {port: high}\n", "invalid config.yml, using defaults",
       "account-key: secret\n"},
      {"device-id: \"V1StGXR8_Z5jdHi6B-myT\"\r\naccount-key: 'k-2' # mine\nmcp: [\n  device-id: nested\n",
       "invalid config.yml, using defaults", "account-key: k-2\ndevice-id: V1StGXR8_Z5jdHi6B-myT\n"},
      {"device-id: abc # hand typed\naccount-key: *anchor\n\tbroken: tab\n", "invalid config.yml, using defaults",
       "device-id: abc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The prefix also matches files set aside by the previous case, so each case starts with none.
    for (const auto& name : filesStartingWith(dir, "config.yml")) fs::remove(dir / name);
    writeFile(configFile, c.text);
    store->load();
    EXPECT_TRUE(sink->contains(c.warning));
    EXPECT_EQ(readFile(configFile), c.text);  // loading never writes

    store->updateDaemonConfig([](DaemonConfig& d) { d.deviceName = "box"; });
    auto aside = filesStartingWith(dir, "config.yml.invalid-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile((dir / aside[0]).string()), c.text);
    // The salvaged lines come first, followed by the one field just set.
    EXPECT_EQ(readFile(configFile), c.kept + "device-name: box\n");
    EXPECT_TRUE(sink->contains("ERR unreadable config.yml set aside file=" + (dir / aside[0]).string()));
    // Only the first write sets the file aside.
    store->updateDaemonConfig([](DaemonConfig& d) { d.deviceName = "host"; });
    EXPECT_EQ(filesStartingWith(dir, "config.yml.invalid-").size(), 1u);
  }
}

TEST_F(StoreTest, EmptyOrUnknownKeysLoadWithoutWarning) {
  writeFile(configFile, "");
  store->load();
  writeFile(configFile, "colour: blue\ndevice-name: box\n");
  // The unknown key "colour" is skipped without a warning, while the known key beside it still
  // loads.
  store->load();
  EXPECT_EQ(store->getDaemonConfig()->deviceName, "box");
  EXPECT_TRUE(sink->lines().empty());
}

TEST_F(StoreTest, SettingsFileThatCannotBeReadFailsTheLoad) {
  writeFile(projectPath("p"), "services: {}\n");
  store->load();
  // With the file deleted, a reload that reached the projects step would drop "p". Finding it
  // afterwards shows that the settings error stopped the reload earlier.
  fs::remove(projectPath("p"));
  // A directory at the settings path makes the read fail, which is treated differently from a
  // missing file: an error, not defaults.
  fs::create_directory(configFile);
  try {
    store->reload();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Loading daemon config: read " + configFile + ": is a directory");
  }
  EXPECT_NO_THROW(store->getProject("p"));  // the projects step did not run
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(StoreTest, SettingsWriters) {
  store->load();
  // An argument of nullopt leaves its field as it was. The three calls therefore add up to true,
  // false and "read_write", and the last one, which changes nothing, still publishes.
  store->setMCP(std::nullopt, false, std::nullopt);
  store->setMCP(true, std::nullopt, "read_write");
  store->setMCP(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(store->getDaemonConfig()->mcp, (MCPConfig{true, false, "read_write"}));
  EXPECT_EQ(takeEvents().size(), 3u);

  store->enableProxies(true, false);
  EXPECT_EQ(store->getDaemonConfig()->proxyHttp, (ProxyConfig{true, 0}));
  // Passing false does not create an entry for that proxy.
  EXPECT_FALSE(store->getDaemonConfig()->proxyHttps);
  // Creates the missing https entry, still disabled. Enabling it afterwards must keep port 8443.
  store->updateProxyConfig("https", [](ProxyConfig& p) { p.port = 8443; });
  EXPECT_EQ(store->getDaemonConfig()->proxyHttps, (ProxyConfig{false, 8443}));
  store->enableProxies(true, true);
  EXPECT_EQ(store->getDaemonConfig()->proxyHttps, (ProxyConfig{true, 8443}));
  EXPECT_EQ(takeEvents().size(), 3u);

  std::string before = readFile(configFile);
  store->enableProxies(true, true);  // both already on: no write, no event
  EXPECT_TRUE(takeEvents().empty());
  try {
    // The scheme is matched exactly, so upper case is refused.
    store->updateProxyConfig("HTTP", [](ProxyConfig&) {});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Invalid scheme: \"HTTP\" (expected \"http\" or \"https\")");
  }
  EXPECT_EQ(readFile(configFile), before);
  EXPECT_TRUE(takeEvents().empty());

  // What a reload reads back is what the writers wrote.
  auto cfg = *store->getDaemonConfig();
  store->load();
  EXPECT_EQ(*store->getDaemonConfig(), cfg);
}

TEST_F(StoreTest, FailedSettingsWriteChangesNothing) {
  store->load();
  store->setMCP(true, std::nullopt, std::nullopt);
  takeEvents();
  auto before = store->getDaemonConfig();
  // Without its directory the settings file cannot be written, so each writer must throw and leave
  // the settings in memory as they were.
  fs::rename(dir, dir.string() + ".gone");
  EXPECT_THROW(store->setMCP(false, std::nullopt, std::nullopt), Error);
  EXPECT_THROW(store->enableProxies(true, true), Error);
  EXPECT_THROW(store->updateProxyConfig("http", [](ProxyConfig& p) { p.port = 1; }), Error);
  fs::rename(dir.string() + ".gone", dir);
  EXPECT_EQ(*store->getDaemonConfig(), *before);
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_TRUE(filesStartingWith(dir, ".tmp-").empty());
}

TEST_F(StoreTest, ReadersKeepTheirCopy) {
  store->load();
  // Holds the earlier settings. The update must install a new object, because changing this one in
  // place would alter what a reader already has.
  auto first = store->getDaemonConfig();
  store->setMCP(false, std::nullopt, std::nullopt);
  EXPECT_FALSE(first->mcp);
  EXPECT_TRUE(store->getDaemonConfig()->mcp);
}

TEST_F(StoreTest, ConcurrentSettingsUpdatesLoseNothing) {
  store->load();
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        store->updateDaemonConfig([](DaemonConfig& d) {
          // Each update adds one to the value it reads. If two updates could start from the same
          // value, one step would be lost and the total would stay below 4 times 25, which is 100.
          d.inspector = InspectorConfig{d.inspector ? d.inspector->maxEntries + 1 : 1, 0, 0, 0, 0};
        });
    });
  // Readers take no lock: each sees one whole snapshot, never an older
  // one after a newer.
  std::atomic<bool> writing = true;
  // This and the flag below are touched only by the reader thread until it is joined, so they need
  // no atomics.
  std::int64_t lastSeen = 0;
  bool wentBack = false;
  std::thread reader([&] {
    while (writing) {
      auto cfg = store->getDaemonConfig();
      std::int64_t seen = cfg->inspector ? cfg->inspector->maxEntries : 0;
      wentBack |= seen < lastSeen;
      lastSeen = seen;
    }
  });
  for (auto& t : threads) t.join();
  // Cleared only after the writers are done, so the reader overlaps all of their work; joining it
  // first would wait forever.
  writing = false;
  reader.join();
  EXPECT_FALSE(wentBack);
  EXPECT_EQ(store->getDaemonConfig()->inspector->maxEntries, kThreads * kEach);
  EXPECT_EQ(readFile(configFile), "inspector:\n  max_entries: 100\n");
  EXPECT_EQ(takeEvents().size(), size_t(kThreads * kEach));
}

TEST_F(StoreTest, LoadsProjectFiles) {
  writeFile(projectPath("web"),
            "name: Web\nservices:\n  db:\n    target: TCP://localhost:5432\n    endpoints:\n"
            "      - protocol: http\n        proxy: true\n  app:\n    target: http://localhost:3000\n"
            "    endpoints:\n      - url: \" My_App.Local \"\n");
  writeFile(projectPath("_quick_http_3000_0a1b2c3d"), "services: {}\n");
  // This file, the text file and the directory named dir.yml must all be skipped: only regular
  // files with a lowercase .yml ending count as projects.
  writeFile(projectsDir + "/upper.YML", "services: {}\n");
  writeFile(projectsDir + "/notes.txt", "x");
  fs::create_directory(projectsDir + "/dir.yml");
  // An invalid target does not keep a project from loading; it only causes a warning.
  writeFile(projectPath("bad-config"), "services:\n  s:\n    target: ftp://x\n");
  store->load();

  auto all = store->getProjects();
  std::vector<std::string> ids;
  for (const auto& [id, p] : all) ids.push_back(id);
  // The ids come in byte order, where an underscore sorts before lowercase letters.
  EXPECT_EQ(ids, (std::vector<std::string>{"_quick_http_3000_0a1b2c3d", "bad-config", "web"}));
  EXPECT_TRUE(sink->contains("project has config issues"));

  auto web = store->getProject("web");
  EXPECT_EQ(web->filePath, projectPath("web"));
  EXPECT_FALSE(web->ephemeral);
  EXPECT_FALSE(web->external);
  EXPECT_TRUE(all.at("_quick_http_3000_0a1b2c3d")->ephemeral);
  const Endpoint& db = web->project.services.at("db").endpoints.at(0);
  EXPECT_EQ(db.protocol, "tcp");
  EXPECT_FALSE(db.proxy);
  // The cleaned URL is written back without the defaults applied in memory.
  EXPECT_EQ(web->project.services.at("app").endpoints.at(0).url, "myapp.local");
  std::string text = readFile(projectPath("web"));
  EXPECT_NE(text.find("url: myapp.local"), std::string::npos) << text;
  EXPECT_NE(text.find("protocol: http\n"), std::string::npos) << text;
  EXPECT_NE(text.find("proxy: true"), std::string::npos) << text;
  // The test wrote this file itself, so the mode comes from the store writing the cleaned URL
  // back.
  EXPECT_EQ(modeOf(projectPath("web")), 0600);

  EXPECT_EQ(json::write(boost::json::value_from(*all.at("_quick_http_3000_0a1b2c3d"))),
            R"({"id":"_quick_http_3000_0a1b2c3d","file_path":")" + projectPath("_quick_http_3000_0a1b2c3d") +
                R"(","external":false,"ephemeral":true,"project":{"services":{}}})");
}

TEST_F(StoreTest, ReloadPicksUpEditsKeepsBrokenFilesAndDropsDeletedOnes) {
  writeFile(projectPath("a"), "name: A1\nservices: {}\n");
  writeFile(projectPath("b"), "name: B1\nservices: {}\n");
  store->load();
  EXPECT_TRUE(takeEvents().empty());
  auto oldA = store->getProject("a");

  writeFile(projectPath("a"), "name: A2\nservices: {}\n");
  writeFile(projectPath("b"), "name: [broken\n");
  // Valid YAML, but services is a list and not a map. Unlike "b", this project has no earlier
  // version to fall back on, so it stays unknown.
  writeFile(projectPath("c"), "services: [not, a, map]\n");
  store->reload();
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"config.changed"});
  EXPECT_EQ(store->getProject("a")->project.name, "A2");
  EXPECT_EQ(oldA->project.name, "A1");  // a reader's copy never changes
  EXPECT_EQ(store->getProject("b")->project.name, "B1");
  EXPECT_THROW(store->getProject("c"), Error);
  EXPECT_TRUE(sink->contains("invalid project YAML, skipping"));

  // A deleted file drops its project, whereas the broken file above kept the last good version.
  fs::remove(projectPath("b"));
  store->reload();
  EXPECT_THROW(store->getProject("b"), Error);

  // Without the projects directory, what was loaded stays.
  fs::remove_all(projectsDir);
  store->reload();
  EXPECT_NO_THROW(store->getProject("a"));
}

TEST_F(StoreTest, OnlyQuickProjectsAreVisibleUntilAllStarted) {
  writeFile(projectPath("_quick_x"), "services:\n  s:\n    target: http://x\n    endpoints:\n      - url: q.local\n");
  writeFile(projectPath("normal"), "services:\n  s:\n    target: http://x\n    endpoints:\n      - url: n.local\n");
  store->setAllStarted(false);
  store->load();
  auto visible = store->getProjects();
  EXPECT_EQ(visible.size(), 1u);
  EXPECT_TRUE(visible.count("_quick_x"));
  // The started flag hides normal projects from getProjects and from this lookup.
  // resolveByEndpointURL, getProject and the setters still reach them.
  EXPECT_TRUE(store->findEndpointByURL("q.local"));
  EXPECT_FALSE(store->findEndpointByURL("n.local"));
  EXPECT_TRUE(store->resolveByEndpointURL("n.local"));
  EXPECT_NO_THROW(store->getProject("normal"));
  store->setProjectName("normal", "still works");
  store->setAllStarted(true);
  EXPECT_EQ(store->getProjects().size(), 2u);
  EXPECT_TRUE(store->findEndpointByURL("n.local"));
}

}  // namespace
}  // namespace wendrift::configstore
