/*
 * Starts, stops and restarts the background daemon, and connects other commands to it over its RPC
 * socket. Starting spawns this same executable in a new session, then polls until the daemon
 * answers daemon.status or the child exits. A restart first asks the old daemon to stop and waits
 * for its socket file to go, and only then spawns the new one. Commands that need a daemon go
 * through getClient, which also refuses a different protocol version; the others can dial quietly
 * or read the settings from disk.
 */
#include "app/daemon_control.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/json.hpp>

#include "app/cli.hpp"
#include "app/run_daemon.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "configstore/yaml_codec.hpp"
#include "daemon/daemon.hpp"

extern char** environ;

namespace wendrift::app {

namespace {

constexpr std::string_view kDidNotStart = "daemon did not start (run `wendrift start` to see why)";

void printErr(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// _Exit runs no static destructors or atexit handlers, so buffered output is flushed by hand
// first.
[[noreturn]] void exitWith(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

std::string selfExe() { return executablePath(); }

}  // namespace

config::Config pathsOrFatal(bool devMode) {
  try {
    return config::make(devMode);
  } catch (const std::exception& e) {
    fatal(e);
  }
}

void daemonStart(bool devMode, bool startAllOnBoot) {
  auto cfg = pathsOrFatal(devMode);
  try {
    auto c = client::Client::dial(cfg.rpcAddress());
    c->close();
    printErr("Daemon is already running.");
    // exitWith does not return or throw, so the handler below sees only a failed dial or close,
    // and the start goes on from there.
    exitWith(1);
  } catch (const Error&) {
  }
  // Success is reported only for a daemon that answers.
  if (!waitForDaemon(cfg.rpcAddress(), spawnDetached(startAllOnBoot))) fatal(std::string(kDidNotStart));
  output::Writer(output::Mode::Text).success("Daemon started");
}

// A daemon that cannot be reached counts as stopped. An error from the stop call is ignored as
// well, and the socket is waited for either way, so that the next daemon does not start while the
// old one still holds it.
static void stopRunning(const config::Config& cfg) {
  try {
    auto c = client::Client::dial(cfg.rpcAddress());
    try {
      c->call("daemon.stop");
    } catch (const std::exception&) {
    }
    c->close();
    waitForSocketCleanup(cfg.socketPath);
  } catch (const Error&) {
  }
}

void daemonRestart(bool devMode, bool startAllOnBoot) {
  auto cfg = pathsOrFatal(devMode);
  stopRunning(cfg);
  if (!waitForDaemon(cfg.rpcAddress(), spawnDetached(startAllOnBoot))) fatal(std::string(kDidNotStart));
  output::Writer(output::Mode::Text).success("Daemon restarted");
}

void daemonRestartForeground(bool devMode, bool jsonLogs, bool verbose, bool startAllOnBoot) {
  auto cfg = pathsOrFatal(devMode);
  stopRunning(cfg);
  runDaemon(devMode, jsonLogs, verbose, startAllOnBoot);
}

// Unlike stopRunning, a failed call is fatal here, and success means the request was answered, not
// that the daemon has already gone.
void stopCmd(bool devMode, const output::Writer& out) {
  auto c = getClient(devMode);
  std::string result;
  try {
    result = c->call("daemon.stop");
  } catch (const std::exception& e) {
    fatal(e);
  }
  if (out.isJSON())
    out.json(result);
  else
    out.success("Daemon stopping");
  c->close();
}

std::unique_ptr<client::Client> getClient(bool devMode) {
  auto cfg = pathsOrFatal(devMode);
  std::unique_ptr<client::Client> c;
  try {
    c = client::Client::dialAs(cfg.rpcAddress(), "cli");
  } catch (const std::exception&) {
    printErr("Daemon is not running. Start with: wendrift start");
    exitWith(1);
  }
  checkProtocol(*c);
  return c;
}

// Exits only on a version that was read and differs. A failed call, a reply that is not an object
// or a protocol that is not an integer lets the client through, while a missing protocol field
// counts as version 0.
void checkProtocol(client::Client& c) {
  std::string raw;
  try {
    raw = c.call("daemon.status");
  } catch (const std::exception&) {
    return;
  }
  auto v = json::tryParse(raw);
  if (!v || !v->is_object()) return;
  auto& o = v->as_object();
  std::int64_t protocol = 0;
  if (auto* p = o.if_contains("protocol")) {
    if (!p->is_int64()) return;
    protocol = p->get_int64();
  }
  std::string owner;
  if (auto* e = o.if_contains("owner_exe"); e && e->is_string()) owner = std::string(e->get_string());
  if (protocol == daemon::kProtocolVersion) return;
  printErr("Daemon is protocol v" + std::to_string(protocol) + ", this client requires v" +
           std::to_string(daemon::kProtocolVersion) + ".");
  printErr("Daemon binary: " + (owner.empty() ? std::string("unknown") : owner));
  printErr("Stop the running daemon and restart with a matching version.");
  exitWith(1);
}

std::unique_ptr<client::Client> dialIfRunning(bool devMode) {
  try {
    auto cfg = config::make(devMode);
    // No socket, no daemon: a failed dial is thrown, and unwinding it makes
    // the unwinder's tables resident in the daemon this start becomes.
    struct stat st;
    // Only a missing path returns early; after any other stat failure the dial still decides.
    if (::stat(cfg.rpcAddress().c_str(), &st) != 0 && errno == ENOENT) return nullptr;
    return client::Client::dialAs(cfg.rpcAddress(), "cli");
  } catch (const std::exception&) {
    return nullptr;
  }
}

// An empty path means the installation paths themselves failed. A missing file gives default
// settings without an error, while an unreadable or malformed one gives defaults with the error
// text, so callers must check the third value to tell them apart.
std::tuple<configstore::DaemonConfig, std::string, std::optional<std::string>> readDaemonConfigFromDisk(bool devMode) {
  config::Config cfg;
  try {
    cfg = config::make(devMode);
  } catch (const std::exception& e) {
    return {{}, "", std::string(e.what())};
  }
  try {
    auto text = readFileIfExists(cfg.configFile);
    if (!text) return {{}, cfg.configFile, std::nullopt};
    return {configstore::decodeDaemonConfigYAML(*text), cfg.configFile, std::nullopt};
  } catch (const std::exception& e) {
    return {{}, cfg.configFile, std::string(e.what())};
  }
}

std::unique_ptr<client::Client> dialStartingEphemeral(const std::string& address, const std::string& surface) {
  try {
    return client::Client::dialAs(address, surface);
  } catch (const std::exception&) {
  }
  printErr("Starting daemon...");
  spawnDetached(false);
  // The sleeps alone add up to 5 s (50 times 100 ms); time spent in the dials comes on top.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      return client::Client::dialAs(address, surface);
    } catch (const std::exception&) {
    }
  }
  printErr("Failed to start daemon");
  exitWith(1);
}

pid_t spawnDetached(bool startAllOnBoot) {
  std::string exe;
  try {
    exe = selfExe();
  } catch (const std::exception& e) {
    fatal(Error::wrap("finding executable", e));
  }
  std::vector<std::string> args{exe, "start"};
  // The child parses this with parseGlobalOptions like any command line, so the spelling must
  // match the flag there.
  if (!startAllOnBoot) args.push_back("--ephemeral");
  // Close-on-exec drops this extra descriptor in the child, while the copies that dup2 makes on 0,
  // 1 and 2 stay open.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) fatal(Error::wrap("opening /dev/null", Error::fromErrno("open", "/dev/null", errno)));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&fa, null, fd);
  // Working from the root keeps the daemon from pinning the caller's directory or its mount.
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session has no controlling terminal, so closing the caller's terminal does not hang up
  // the daemon.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change or go away before
  // posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(null);
  // posix_spawn returns the error number instead of setting errno, so rc is what gets reported.
  if (rc != 0) fatal(Error::wrap("starting daemon", Error::fromErrno("fork/exec " + exe, rc)));
  return pid;
}

// The deadline is checked only between attempts, so one begun just before it can overrun by its
// own dial and call timeouts.
bool waitForDaemon(const std::string& address, pid_t child, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  client::ClientOptions quick;
  quick.dialTimeout = std::chrono::milliseconds(500);
  quick.callTimeout = std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has exited, which
    // also reaps it.
    if (::waitpid(child, &status, WNOHANG) == child) return false;
    try {
      auto c = client::Client::dial(address, quick);
      c->call("daemon.status");
      return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits 3 s at most (30 times 100 ms) and returns the same way whether or not the file has gone.
// lstat looks at the path itself, so a symbolic link there still counts as present.
void waitForSocketCleanup(const std::string& socketPath) {
  if (socketPath.empty()) return;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) != 0) return;
  }
}

}  // namespace wendrift::app
