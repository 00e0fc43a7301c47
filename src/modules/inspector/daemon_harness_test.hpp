#pragma once
// The daemon run in-process with the inspector as its only module, and a
// JSON-RPC client over its socket that keeps the notifications it sees.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "base/async.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "daemon/daemon.hpp"
#include "modules/inspector/inspector_module.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::inspector::testsupport {

// The daemon listens before it starts its modules, so a call that comes as
// soon as the socket answers may meet a module that has not started. It has
// started once it says so (or it ended).
inline void waitStarted(std::future<void>& run, const MemorySink& log) {
  wendrift::testing::eventually([&] {
    return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready || log.contains("daemon started");
  });
}

namespace bj = boost::json;

class InspectorDaemon {
 public:
  explicit InspectorDaemon(const std::string& settingsYaml = "",
                           std::chrono::steady_clock::duration replayTimeout = kReplayTimeout) {
    auto base = std::filesystem::path(home.path()) / "data";
    cfg.dataDir = base.string();
    cfg.socketPath = (base / "daemon.sock").string();
    cfg.projectsDir = (base / "projects").string();
    cfg.configFile = (base / "config.yml").string();
    cfg.certsDir = (base / "certs").string();
    std::filesystem::create_directories(base / "inspector");
    if (!settingsYaml.empty()) std::ofstream(cfg.configFile) << settingsYaml;
    // Left over from an earlier run: the start empties the folder.
    std::ofstream(base / "inspector" / "0123456789abcdef0123456789abcdef.body") << "old";

    module = std::make_shared<InspectorModule>(replayTimeout);
    rt.start();
    auto version = std::make_shared<config::VersionInfo>("1.0.0", "standalone");
    daemon = std::make_shared<daemon::Daemon>(cfg, std::vector<std::shared_ptr<modules::Module>>{module},
                                              std::vector<std::shared_ptr<modules::Module>>{}, version, nullptr,
                                              Logger(log, {LogLevel::Info, false, false}), rt.executor(),
                                              daemon::DaemonOptions{.handleSignals = false});
    auto [ctx, c] = Context::withCancel(Context());
    cancel = c;
    done = boost::asio::co_spawn(rt.executor(), daemon->run(ctx), boost::asio::use_future);
    waitStarted(done, *log);
  }

  ~InspectorDaemon() {
    cancel();
    done.wait_for(std::chrono::seconds(10));
    rt.stop();
  }

  wendrift::testing::TempDir home;
  config::Config cfg;
  async::Runtime rt{2, 2};
  std::shared_ptr<InspectorModule> module;
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  std::shared_ptr<daemon::Daemon> daemon;
  CancelFunc cancel;
  std::future<void> done;
};

class RpcClient {
 public:
  explicit RpcClient(const std::string& socketPath) : conn_(socketPath) {}

  // The whole response object of one call; params is JSON text, or empty
  // for none.
  bj::object call(const std::string& method, const std::string& params = "") {
    auto id = nextId_++;
    std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"";
    if (!params.empty()) line += ",\"params\":" + params;
    conn_.sendLine(line + "}");
    for (;;) {
      auto got = conn_.readLine();
      if (!got) throw std::runtime_error("no answer to " + method);
      auto o = bj::parse(*got).as_object();
      if (o.contains("id") && o.at("id") == bj::value(id)) return o;
      if (o.contains("method")) notes_.push_back(std::move(o));
    }
  }
  bj::value result(const std::string& method, const std::string& params = "") {
    auto o = call(method, params);
    if (!o.contains("result")) throw std::runtime_error(method + " failed: " + bj::serialize(o));
    return o.at("result");
  }
  std::string error(const std::string& method, const std::string& params = "") {
    auto o = call(method, params);
    if (!o.contains("error")) return "<no error: " + bj::serialize(o) + ">";
    return std::string(o.at("error").at("message").as_string());
  }

  // The params of the first notification that satisfies pred, waiting for
  // more up to the timeout.
  std::optional<bj::value> waitNote(const std::function<bool(const std::string&, const bj::value&)>& pred,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (size_t seen = 0;;) {
      for (; seen < notes_.size(); ++seen) {
        auto& n = notes_[seen];
        auto params = n.contains("params") ? n.at("params") : bj::value();
        if (pred(std::string(n.at("method").as_string()), params)) return params;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto got = conn_.readLine(left);
      if (!got) return std::nullopt;
      auto o = bj::parse(*got).as_object();
      if (o.contains("method")) notes_.push_back(std::move(o));
    }
  }
  const std::vector<bj::object>& notes() const { return notes_; }

 private:
  wendrift::testing::RawClient conn_;
  int nextId_ = 1;
  std::vector<bj::object> notes_;
};

}  // namespace wendrift::inspector::testsupport
