#pragma once

namespace wendrift::app {

// Assembles the daemon and runs it in the foreground until it stops.
// Returns normally after an orderly shutdown; a failure ends through fatal.
void runDaemon(bool devMode, bool jsonLogs, bool verbose, bool startAllOnBoot);

}  // namespace wendrift::app
