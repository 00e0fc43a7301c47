#include "daemon/builtins.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "daemon/daemon.hpp"

namespace wendrift::daemon {
namespace {

// The router may still hold the built-ins while the daemon is being torn
// down: a call then fails as a call, it does not follow a dangling daemon.
TEST(Builtins, CallsAfterTheDaemonIsGoneFailCleanly) {
  Builtins builtins{std::weak_ptr<Daemon>()};
  Context ctx;
  using Method = modules::RpcResult (Builtins::*)(const Context&, const std::string&);
  struct Case {
    const char* name;
    Method method;
    std::string params;
  } cases[] = {
      {"daemon.status", &Builtins::status, ""},
      {"daemon.reload", &Builtins::reload, ""},
      {"projects.start-all", &Builtins::startAll, ""},
      {"projects.list", &Builtins::listProjects, ""},
      {"services.list", &Builtins::listServices, ""},
      {"config.show", &Builtins::showConfig, ""},
      {"config.path", &Builtins::configPath, ""},
      {"daemon.set-desktop-version", &Builtins::setDesktopVersion, R"({"version":"1.0"})"},
      {"config.set-mcp", &Builtins::setMCP, R"({"enabled":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (builtins.*c.method)(ctx, c.params);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "daemon is shutting down");
    }
  }
  // Stopping a daemon that is already gone has nothing left to do.
  EXPECT_EQ(json::write(*builtins.stop(ctx, "")), R"({"status":"stopping"})");
}

}  // namespace
}  // namespace wendrift::daemon
