/*
 * Answers the daemon's own RPC methods: stopping, status, reloading, listing projects and
 * services, and reading or changing settings. A table pairs method names with member functions,
 * and registration wraps each in a coroutine for the router. The handlers hold the daemon weakly
 * and lock it per call, so a request that arrives during shutdown gets an error instead of a dead
 * object. Those that take parameters check them before they change the store, the connection or
 * the version, and answers are built as JSON values.
 */
#include "daemon/builtins.hpp"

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
using modules::statusAnswer;
using modules::Task;

namespace {

// Reports undecodable text as an invalid-params error. There is no return after the catch, so
// throwInvalidParams must not come back.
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

// Falls back in two steps: `unknown` when the link cannot be read, and the link's own text when it
// does not resolve, as when the binary was deleted while running.
std::string ownerExePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "unknown";
  // readlink adds no terminating zero, so the length has to come from its result.
  std::string path(buf, static_cast<size_t>(n));
  char resolved[4096];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

struct Row {
  const char* name;
  RpcResult (Builtins::*method)(const Context&, const std::string&);
};

constexpr Row kRows[] = {
    {"daemon.stop", &Builtins::stop},
    {"daemon.status", &Builtins::status},
    {"daemon.reload", &Builtins::reload},
    {"projects.start-all", &Builtins::startAll},
    {"quick.register", &Builtins::registerQuick},
    {"projects.list", &Builtins::listProjects},
    {"services.list", &Builtins::listServices},
    {"config.show", &Builtins::showConfig},
    {"config.path", &Builtins::configPath},
    {"daemon.set-desktop-version", &Builtins::setDesktopVersion},
    {"config.set-mcp", &Builtins::setMCP},
};

}  // namespace

// Needs an object already owned by a shared_ptr. Each handler captures `self`, which keeps this
// object alive for as long as the router holds the handlers.
void Builtins::registerAll(Router& router) {
  auto self = shared_from_this();
  for (const Row& row : kRows) {
    router.registerBuiltin(row.name, [self, method = row.method](const Context& ctx, const std::string&,
                                                                 const std::string& params) {
      return call(self, method, ctx, params);
    });
  }
}

// Takes its arguments by value on purpose: they are copied into the coroutine frame, so they stay
// valid after the lambda that received references has returned.
Task<RpcResult> Builtins::call(std::shared_ptr<Builtins> self, Method method, Context ctx, std::string params) {
  co_return (self.get()->*method)(ctx, params);
}

// The returned pointer keeps the daemon alive while a handler works with it.
std::shared_ptr<Daemon> Builtins::daemon() const {
  auto d = daemon_.lock();
  if (!d) throw Error("daemon is shutting down");
  return d;
}

RpcResult Builtins::stop(const Context&, const std::string&) {
  // Locks directly instead of calling daemon(), so a stop sent to a daemon already going away
  // still gets its answer. post does not run the function inside this call, and the captured
  // pointer holds the daemon until cancel_ has run.
  if (auto d = daemon_.lock()) boost::asio::post(d->ex_, [d] { d->cancel_(); });
  return statusAnswer("stopping");
}

RpcResult Builtins::status(const Context&, const std::string&) {
  auto d = daemon();
  // The steady clock keeps uptime unaffected by changes to the system time. The cast drops
  // fractions, so 59.9 seconds is reported as 59.
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - d->startedAt_);
  return bj::value(json::sorted({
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
}

RpcResult Builtins::reload(const Context&, const std::string&) {
  auto d = daemon();
  d->store_->reload();
  // Comes after the reload so that the decision rests on the new contents of the store.
  d->maybeScheduleAutoExit();
  return statusAnswer("reloaded");
}

RpcResult Builtins::startAll(const Context&, const std::string&) {
  daemon()->startAllProjects();
  return statusAnswer("started");
}

// Ties a quick project to the calling connection. A missing `project_id` becomes an empty id and
// goes through the same checks. Both checks and the connection lookup come before anything is
// recorded, so a refused call leaves no trace.
RpcResult Builtins::registerQuick(const Context& ctx, const std::string& params) {
  auto p = parseOrInvalid(params);
  std::string id;
  try {
    id = params::optionalString(p, "project_id").value_or("");
  } catch (const std::exception& e) {
    modules::throwInvalidParams(e);
  }
  if (!configstore::isQuickProjectID(id)) throw errorf("not a quick-tunnel project: {}", id);
  // The id names a file the daemon deletes later.
  configstore::validateProjectID(id);
  auto conn = connFromContext(ctx);
  if (!conn) throw Error("no connection in context");
  conn->addQuickID(id);
  surface::remember(id, surface::fromContext(ctx));
  return statusAnswer("ok");
}

RpcResult Builtins::listProjects(const Context&, const std::string&) {
  return bj::value(projectsObject(daemon()->store_->getProjects()));
}

// Gives one flat row per service, so a project without services does not appear. `endpoints` is a
// count, and `name` is left out when empty.
RpcResult Builtins::listServices(const Context&, const std::string&) {
  bj::array rows;
  for (auto& [id, p] : daemon()->store_->getProjects()) {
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
  return bj::value(std::move(rows));
}

// The JSON form of the settings never carries the account key; clients
// learn only whether one is set.
RpcResult Builtins::showConfig(const Context&, const std::string&) {
  auto d = daemon();
  auto settings = d->store_->getDaemonConfig();
  bj::value daemonView = bj::value_from(*settings);
  // Added to the finished view by hand; an empty key counts as not set.
  daemonView.as_object()["account_key_set"] = !settings->accountKey.empty();
  return bj::value(json::sorted(
      {{"daemon", std::move(daemonView)}, {"projects", bj::value(projectsObject(d->store_->getProjects()))}}));
}

RpcResult Builtins::configPath(const Context&, const std::string&) {
  auto d = daemon();
  return bj::value(
      json::sorted({{"config_file", bj::value(d->cfg_.configFile)}, {"projects_dir", bj::value(d->cfg_.projectsDir)}}));
}

// A missing version becomes an empty one and is stored as such. The check reads bytes as unsigned,
// so a line feed (0x0a) is refused while the bytes of UTF-8 text, 0x80 and up, pass; as signed
// values they would be negative and fail the comparison with 0x20.
RpcResult Builtins::setDesktopVersion(const Context&, const std::string& params) {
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
  auto d = daemon();
  d->version_->setDesktopVersion(version);
  d->log_.info("desktop version set", {{"version", version}});
  return statusAnswer("ok");
}

RpcResult Builtins::setMCP(const Context&, const std::string& params) {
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
  // Checked before the store is touched, so a bad `access` also keeps `enabled` and `redact` from
  // being changed.
  if (access && *access != configstore::kMCPReadOnly && *access != configstore::kMCPReadWrite)
    throw errorf("Invalid access: {} (use read_only or read_write)", goQuote(*access));
  auto d = daemon();
  d->store_->setMCP(enabled, redact, access);
  // Read back after the write, so the log and the answer show the settings in effect, including
  // those the caller left out.
  auto mcp = d->store_->getDaemonConfig()->mcp;
  bool effEnabled = configstore::mcpEnabled(mcp), effRedact = configstore::mcpRedact(mcp);
  std::string effAccess = configstore::mcpAccess(mcp);
  d->log_.info("mcp config set", {{"enabled", effEnabled}, {"redact", effRedact}, {"access", effAccess}});
  return bj::value(json::sorted({{"access", bj::value(effAccess)}, {"enabled", effEnabled}, {"redact", effRedact}}));
}

void Daemon::registerBuiltins() {
  // The daemon must already be owned by a shared_ptr, or the weak pointer is empty and the
  // handlers find no daemon. It is weak because the daemon holds the router, the router the
  // handlers, and they the Builtins; a strong pointer back would close a cycle and nothing would
  // be freed.
  std::make_shared<Builtins>(weak_from_this())->registerAll(*router_);
  router_->registerBuiltin(kIdentifyMethod, handleIdentify);
  router_->registerBuiltin("terms.set-consent", setConsentHandler(store_));
  registerCRUD(*router_, store_, bus_, log_);
}

}  // namespace wendrift::daemon
