#pragma once
// Client commands run as the user runs them, against a stand-in daemon on
// the data directory's socket that answers each method from a table and
// records what it was asked.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/command_cases.hpp"
#include "fakes/daemon/fake_daemon.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::e2e {

inline std::string golden(const std::string& name) {
  std::ifstream in(std::string(WENDRIFT_SOURCE_DIR) + "/src/cli/testdata/" + name);
  EXPECT_TRUE(in.good()) << name;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Answer {
  std::string result;  // raw JSON
  int code = 0;        // an error instead when not 0
  std::string message, data;
};

struct Call {
  std::string method;
  std::string params;  // compact JSON, "" when absent
};

class ScriptedDaemonTest : public ::testing::Test {
 protected:
  // Every method not in the table fails with -32601.
  void startDaemon(std::map<std::string, Answer> table) {
    {
      std::lock_guard lock(mu_);
      table_ = std::move(table);
      table_.try_emplace("daemon.identify", Answer{R"({"status":"ok"})"});
      table_.try_emplace("daemon.status", Answer{R"({"status":"running","protocol":1,"version":"1.3.1"})"});
    }
    std::filesystem::create_directories(data);
    fake_.emplace(data + "/daemon.sock", [this](const std::shared_ptr<fakes::FakeDaemon::Conn>& conn,
                                                  const boost::json::object& req, const std::string& id) {
      std::string method(req.at("method").as_string());
      std::optional<Answer> a;
      {
        std::lock_guard lock(mu_);
        auto* p = req.if_contains("params");
        calls_.push_back({method, p ? json::write(*p) : ""});
        if (auto it = table_.find(method); it != table_.end()) a = it->second;
        if (onCall_) onCall_(conn, method, calls_.back().params);
      }
      if (id.empty()) return;
      if (!a)
        conn->replyError(id, -32601, "Method not found: " + method);
      else if (a->code)
        conn->replyError(id, a->code, a->message, a->data);
      else
        conn->reply(id, json::compact(a->result).value_or(a->result));  // one line, as the daemon sends it
    });
  }
  void answer(const std::string& method, Answer a) {
    std::lock_guard lock(mu_);
    table_[method] = std::move(a);
  }
  // Runs on the daemon's thread after each request is recorded, before it is answered.
  using CallHook =
      std::function<void(const std::shared_ptr<fakes::FakeDaemon::Conn>&, const std::string& method, const std::string& params)>;
  void onCall(CallHook f) {
    std::lock_guard lock(mu_);
    onCall_ = std::move(f);
  }
  // The calls other than the connection's identification and protocol check.
  std::vector<Call> calls(bool all = false) {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (auto& c : calls_)
      if (all || (c.method != "daemon.identify" && c.method != "daemon.status")) out.push_back(c);
    return out;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  void stopDaemon() { fake_.reset(); }
  fakes::FakeDaemon& fake() { return *fake_; }

  testing::RunResult cli(std::vector<std::string> args, const std::string& stdinPath = "/dev/null") {
    args.insert(args.begin(), WENDRIFT_BIN);
    return testing::runToEnd(args, env, home.path(), std::chrono::seconds(20), stdinPath);
  }

  // Each case on a fresh call log, so that more() may read calls().
  template <class Cases, class More = NoMoreChecks>
  void expectCases(const std::vector<std::string>& prefix, const Cases& cases, More more = {}) {
    expectCommandCases(
        [this](const std::vector<std::string>& args) {
          clearCalls();
          return cli(args);
        },
        prefix, cases, more);
  }

  testing::TempDir home;
  std::string data = home.path() + "/.wendrift";
  std::map<std::string, std::string> env{{"HOME", home.path()},
                                         {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}};

 private:
  std::mutex mu_;
  std::map<std::string, Answer> table_;
  std::vector<Call> calls_;
  CallHook onCall_;
  std::optional<fakes::FakeDaemon> fake_;
};

}  // namespace wendrift::e2e
