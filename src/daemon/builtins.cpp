// The daemon's own methods: status, stop, reload, quick-only mode, quick
// registration, listings, settings, agent access and the desktop version.

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/params.hpp"
#include "base/strings.hpp"
#include "configstore/json_codec.hpp"
#include "configstore/store.hpp"
#include "configstore/validate.hpp"
#include "daemon/client_conn.hpp"
#include "daemon/crud.hpp"
#include "daemon/daemon.hpp"
#include "daemon/device_identity.hpp"
#include "daemon/identify.hpp"
#include "surface/surface.hpp"

namespace wendrift::daemon {

namespace bj = boost::json;
using modules::RpcResult;
using modules::Task;

namespace {

RpcResult status(std::string_view s) { return bj::value(json::sorted({{"status", bj::value(s)}})); }

bj::object parseOrInvalid(const std::string& params) {
  try {
    return params::decodeObject(params);
  } catch (const std::exception& e) {
    modules::throwInvalidParams(e);
  }
}

bj::object projectsObject(const configstore::ProjectMap& projects) {
  bj::object out;
  for (auto& [id, p] : projects) out[id] = bj::value_from(*p);
  return json::sorted(std::move(out));
}

std::string ownerExePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "unknown";
  std::string path(buf, static_cast<size_t>(n));
  char resolved[4096];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

}  // namespace

void Daemon::registerBuiltins() {
  auto self = shared_from_this();
  std::weak_ptr<Daemon> weak = self;
  auto& r = *router_;

  r.registerBuiltin("daemon.stop", [weak](const Context&, const std::string&, const std::string&) -> Task<RpcResult> {
    if (auto d = weak.lock()) boost::asio::post(d->ex_, [d] { d->cancel_(); });
    co_return status("stopping");
  });

  r.registerBuiltin("daemon.status", [weak](const Context&, const std::string&, const std::string&) -> Task<RpcResult> {
    auto d = weak.lock();
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - d->startedAt_);
    co_return bj::value(json::sorted({
        {"status", "running"},
        {"protocol", kProtocolVersion},
        {"projects", static_cast<std::int64_t>(d->store_->getProjects().size())},
        {"dev_mode", d->cfg_.devMode},
        {"address", bj::value(d->cfg_.rpcAddress())},
        {"owner_exe", bj::value(ownerExePath())},
        {"pid", static_cast<std::int64_t>(::getpid())},
        {"uptime_seconds", static_cast<std::int64_t>(uptime.count())},
        {"version", bj::value(d->version_->cliVersion())},
        {"clients", static_cast<std::int64_t>(d->rpc_->clientCount())},
    }));
  });

  r.registerBuiltin("daemon.reload", [weak](const Context&, const std::string&, const std::string&) -> Task<RpcResult> {
    auto d = weak.lock();
    d->store_->reload();
    d->maybeScheduleAutoExit();
    co_return status("reloaded");
  });

  r.registerBuiltin("projects.start-all",
                    [weak](const Context&, const std::string&, const std::string&) -> Task<RpcResult> {
                      weak.lock()->startAllProjects();
                      co_return status("started");
                    });

  r.registerBuiltin("quick.register",
                    [](const Context& ctx, const std::string&, const std::string& params) -> Task<RpcResult> {
                      auto p = parseOrInvalid(params);
                      std::string id;
                      try {
                        id = params::optionalString(p, "project_id").value_or("");
                      } catch (const std::exception& e) {
                        modules::throwInvalidParams(e);
                      }
                      if (id.size() < kQuickPrefix.size() || id.rfind(kQuickPrefix, 0) != 0)
                        throw errorf("not a quick-tunnel project: {}", id);
                      // The id names a file the daemon deletes later.
                      configstore::validateProjectID(id);
                      auto conn = connFromContext(ctx);
                      if (!conn) throw Error("no connection in context");
                      conn->addQuickID(id);
                      surface::remember(id, surface::fromContext(ctx));
                      co_return status("ok");
                    });

  r.registerBuiltin("projects.list", [weak](const Context&, const std::string&, const std::string&) -> Task<RpcResult> {
    co_return bj::value(projectsObject(weak.lock()->store_->getProjects()));
  });

  r.registerBuiltin("services.list", [weak](const Context&, const std::string&, const std::string&) -> Task<RpcResult> {
    bj::array rows;
    for (auto& [id, p] : weak.lock()->store_->getProjects()) {
      for (auto& [sid, svc] : p->project.services) {
        bj::object row;
        row["project_id"] = id;
        row["service_id"] = sid;
        if (!svc.name.empty()) row["name"] = svc.name;
        row["target"] = svc.target;
        row["endpoints"] = static_cast<std::int64_t>(svc.endpoints.size());
        rows.push_back(std::move(row));
      }
    }
    co_return bj::value(std::move(rows));
  });

  r.registerBuiltin("config.show", [weak](const Context&, const std::string&, const std::string&) -> Task<RpcResult> {
    auto d = weak.lock();
    // The JSON form of the settings never carries the account key; clients
    // learn only whether one is set.
    auto settings = d->store_->getDaemonConfig();
    bj::value daemonView = bj::value_from(*settings);
    daemonView.as_object()["account_key_set"] = !settings->accountKey.empty();
    co_return bj::value(json::sorted({{"daemon", std::move(daemonView)},
                                      {"projects", bj::value(projectsObject(d->store_->getProjects()))}}));
  });

  r.registerBuiltin("config.path", [weak](const Context&, const std::string&, const std::string&) -> Task<RpcResult> {
    auto d = weak.lock();
    co_return bj::value(json::sorted({{"config_file", bj::value(d->cfg_.configFile)},
                                      {"projects_dir", bj::value(d->cfg_.projectsDir)}}));
  });

  r.registerBuiltin(kIdentifyMethod, handleIdentify);

  r.registerBuiltin("daemon.set-desktop-version",
                    [weak](const Context&, const std::string&, const std::string& params) -> Task<RpcResult> {
                      auto p = parseOrInvalid(params);
                      std::string version;
                      try {
                        version = params::optionalString(p, "version").value_or("");
                      } catch (const std::exception& e) {
                        modules::throwInvalidParams(e);
                      }
                      // It goes into backend request headers.
                      for (unsigned char c : version)
                        if (c < 0x20 || c == 0x7f) throw Error("Invalid desktop version: control characters are not allowed");
                      auto d = weak.lock();
                      d->version_->setDesktopVersion(version);
                      d->log_.info("desktop version set", {{"version", version}});
                      co_return status("ok");
                    });

  r.registerBuiltin("config.set-mcp",
                    [weak](const Context&, const std::string&, const std::string& params) -> Task<RpcResult> {
                      auto p = parseOrInvalid(params);
                      std::optional<bool> enabled, redact;
                      std::optional<std::string> access;
                      try {
                        enabled = params::optionalBool(p, "enabled");
                        redact = params::optionalBool(p, "redact");
                        access = params::optionalString(p, "access");
                      } catch (const std::exception& e) {
                        modules::throwInvalidParams(e);
                      }
                      if (access && *access != configstore::kMCPReadOnly && *access != configstore::kMCPReadWrite)
                        throw errorf("Invalid access: {} (use read_only or read_write)", goQuote(*access));
                      auto d = weak.lock();
                      d->store_->setMCP(enabled, redact, access);
                      auto mcp = d->store_->getDaemonConfig()->mcp;
                      bool effEnabled = configstore::mcpEnabled(mcp), effRedact = configstore::mcpRedact(mcp);
                      std::string effAccess = configstore::mcpAccess(mcp);
                      d->log_.info("mcp config set", {{"enabled", effEnabled}, {"redact", effRedact}, {"access", effAccess}});
                      co_return bj::value(json::sorted(
                          {{"access", bj::value(effAccess)}, {"enabled", effEnabled}, {"redact", effRedact}}));
                    });

  r.registerBuiltin("terms.set-consent", setConsentHandler(store_));
  registerCRUD(r, store_, bus_, log_);
}

}  // namespace wendrift::daemon
