#pragma once
// A daemon running in-process on a temporary data directory, called over its
// socket; project files and settings are read back from disk.

#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "configstore/json_codec.hpp"
#include "configstore/store.hpp"
#include "configstore/yaml_codec.hpp"
#include "daemon/daemon.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "surface/surface.hpp"

namespace wendrift::daemon::testing {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

// One call's answer ("error: <message>" for an error) and the notifications
// that came before it.
struct Answer {
  std::string result;
  std::vector<std::string> notifications;
  int count(std::string_view method) const {
    int n = 0;
    for (auto& m : notifications) n += m == method;
    return n;
  }
};

// A project with two services: web (two proxied local endpoints, the second
// https) and db (a tcp target with one tunnel endpoint).
inline constexpr const char* kDemoProject = R"({"name":"Demo","services":{
  "db":{"target":"tcp://localhost:5432","endpoints":[{"provider":"wendrift","url":"db.example.net","protocol":"tcp"}]},
  "web":{"target":"http://localhost:3000","endpoints":[{"url":"web.demo.local"},{"url":"api.demo.local","scheme":"https"}]}}})";

// One call on a fresh demo project, and what it left behind.
struct CrudCase {
  std::string name;
  std::string method;
  std::string params;  // empty: none
  std::string want;    // the result, or "error: <message>"
  // The demo project on disk afterwards; none: unchanged.
  std::function<void(configstore::Project&)> edit = nullptr;
  bool demoRemoved = false;
  // Other project files afterwards: id -> project JSON, or "<none>".
  std::map<std::string, std::string> files = {};
  // Changes made before the client connects.
  std::function<void(configstore::Store&)> before = nullptr;
  int configChanged = 0;
  // The surface remembered for surfaceOf ("daemon": none).
  std::string surface = "daemon";
  std::string surfaceOf = "demo";
  std::string listeners = "";
};

class CrudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    fs::create_directories(settingsDir);
    cfg.dataDir = home.file("data");
    cfg.socketPath = cfg.dataDir + "/daemon.sock";
    cfg.projectsDir = cfg.dataDir + "/projects";
    cfg.certsDir = cfg.dataDir + "/certs";
    // Apart from the data so that tests can make settings writes fail.
    cfg.configFile = settingsDir + "/config.yml";
    daemon = std::make_shared<Daemon>(cfg, std::vector<std::shared_ptr<modules::Module>>{},
                                      std::vector<std::shared_ptr<modules::Module>>{},
                                      std::make_shared<config::VersionInfo>("1.0.0", "standalone"), nullptr,
                                      Logger(logs, {LogLevel::Debug, false, false}), rt.executor(),
                                      DaemonOptions{.handleSignals = false});
    std::tie(runCtx, cancelRun) = Context::withCancel(Context::background());
    runDone = asio::co_spawn(rt.executor(), daemon->run(runCtx), asio::use_future);
    ASSERT_TRUE(wendrift::testing::eventually([&] { return wendrift::testing::RawClient(cfg.socketPath).connected(); }));
    ASSERT_TRUE(wendrift::testing::eventually([&] { return fs::exists(cfg.configFile); }));  // device identity
  }

  void TearDown() override {
    client.reset();
    cancelRun();
    runDone.get();
    rt.stop();
  }

  configstore::Store& store() { return *daemon->store(); }

  // Starts a case afresh: no projects but these ({id: project JSON}), default
  // proxy settings, and a new client identified as surface.
  void reset(const std::map<std::string, std::string>& projects,
             const std::function<void(configstore::Store&)>& before = nullptr, const std::string& surface = "mcp") {
    client.reset();
    for (auto& [id, p] : store().getProjects()) store().removeProject(id);
    store().updateDaemonConfig([](configstore::DaemonConfig& c) {
      c.proxyHttp.reset();
      c.proxyHttps.reset();
    });
    for (auto& [id, json] : projects) {
      auto p = bj::value_to<configstore::Project>(bj::parse(json));
      store().addProject(id, p.name, p.icon, p.services);
      surface::recall(id);  // forget
    }
    if (before) before(store());
    client = std::make_unique<wendrift::testing::RawClient>(cfg.socketPath);
    ASSERT_EQ(call("daemon.identify", R"({"client":")" + surface + "\"}").result, R"({"status":"ok"})");
  }

  // params empty: the request has none.
  Answer call(const std::string& method, const std::string& params) {
    std::string line = R"({"jsonrpc":"2.0","id":7,"method":")" + method + "\"";
    // The tables spread params over several lines; a request is one.
    if (!params.empty()) line += ",\"params\":" + json::compact(params).value_or(params);
    client->sendLine(line + "}");
    Answer a;
    for (;;) {
      auto text = client->readLine();
      if (!text) {
        a.result = "<no answer>";
        return a;
      }
      auto v = bj::parse(*text).as_object();
      if (!v.contains("result") && !v.contains("error")) {
        a.notifications.emplace_back(v.at("method").as_string());
        continue;
      }
      if (auto* e = v.if_contains("error"))
        a.result = "error: " + std::string(e->at("message").as_string());
      else
        a.result = json::write(v.at("result"));
      return a;
    }
  }

  std::string projectPath(const std::string& id) const { return cfg.projectsDir + "/" + id + ".yml"; }

  // The project file read back, in its JSON form; "<none>" when absent.
  std::string projectOnDisk(const std::string& id) const {
    std::ifstream in(projectPath(id));
    if (!in) return "<none>";
    std::stringstream ss;
    ss << in.rdbuf();
    return json::write(bj::value_from(configstore::decodeProjectYAML(ss.str())));
  }

  // The demo project (or any JSON) as written back by the store.
  static std::string canonical(const std::string& projectJSON) {
    return json::write(bj::value_from(bj::value_to<configstore::Project>(bj::parse(projectJSON))));
  }

  configstore::DaemonConfig settingsOnDisk() const {
    std::ifstream in(cfg.configFile);
    std::stringstream ss;
    ss << in.rdbuf();
    return configstore::decodeDaemonConfigYAML(ss.str());
  }

  // The proxy listeners switched on in the settings file: "", "http", "https" or "http+https".
  std::string listenersOnDisk() const {
    auto c = settingsOnDisk();
    bool http = c.proxyHttp && c.proxyHttp->enabled, https = c.proxyHttps && c.proxyHttps->enabled;
    return http && https ? "http+https" : http ? "http" : https ? "https" : "";
  }


  void run(const std::vector<CrudCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      reset({{"demo", kDemoProject}}, c.before);
      surface::recall(c.surfaceOf);  // forget what an earlier test left
      auto answer = call(c.method, c.params);
      EXPECT_EQ(answer.result, c.want);
      auto demo = bj::value_to<configstore::Project>(bj::parse(kDemoProject));
      if (c.edit) c.edit(demo);
      EXPECT_EQ(projectOnDisk("demo"), c.demoRemoved ? "<none>" : json::write(bj::value_from(demo)));
      for (auto& [id, want] : c.files) EXPECT_EQ(projectOnDisk(id), want == "<none>" ? want : canonical(want)) << id;
      EXPECT_EQ(answer.count("config.changed"), c.configChanged);
      EXPECT_EQ(surface::recall(c.surfaceOf), c.surface);
      EXPECT_EQ(listenersOnDisk(), c.listeners);
    }
  }

  async::Runtime rt{2, 1};
  wendrift::testing::TempDir home;
  std::string settingsDir = home.file("settings");
  config::Config cfg;
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  std::shared_ptr<Daemon> daemon;
  Context runCtx;
  CancelFunc cancelRun;
  std::future<void> runDone;
  std::unique_ptr<wendrift::testing::RawClient> client;
};

}  // namespace wendrift::daemon::testing
