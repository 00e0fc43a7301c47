#pragma once
// start, restart and stop of the daemon, and how other commands reach it.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "client/client.hpp"
#include "config/config.hpp"
#include "configstore/records.hpp"
#include "output/writer.hpp"

namespace wendrift::app {

void daemonStart(bool devMode, bool startAllOnBoot);
void daemonRestart(bool devMode, bool startAllOnBoot);
void daemonRestartForeground(bool devMode, bool jsonLogs, bool verbose, bool startAllOnBoot);
void stopCmd(bool devMode, const output::Writer& out);

// The installation's paths; a failure ends the process through fatal.
config::Config pathsOrFatal(bool devMode);
// Connects as "cli" and checks the protocol; exits 1 when no daemon answers.
std::unique_ptr<client::Client> getClient(bool devMode);
void checkProtocol(client::Client& c);
// A client when a daemon answers, none otherwise; prints nothing.
std::unique_ptr<client::Client> dialIfRunning(bool devMode);
// The settings file read without a daemon: (settings, path, error text).
std::tuple<configstore::DaemonConfig, std::string, std::optional<std::string>> readDaemonConfigFromDisk(bool devMode);

// Dials as `surface`; when no daemon answers, says "Starting daemon..." on
// standard error, starts an ephemeral one and dials again up to 50 times,
// 100 ms apart. Exits 1 with "Failed to start daemon" when none answers.
std::unique_ptr<client::Client> dialStartingEphemeral(const std::string& address, const std::string& surface);

// Starts `<self> start [--ephemeral]` in a new session; returns its pid.
pid_t spawnDetached(bool startAllOnBoot);
// True once a daemon at the socket answers daemon.status (within timeout);
// false when the child exits first or the time runs out.
bool waitForDaemon(const std::string& address, pid_t child,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
void waitForSocketCleanup(const std::string& socketPath);

}  // namespace wendrift::app
