#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/daemon_control.hpp"
#include "app/run_daemon.hpp"
#include "config/config.hpp"
#include "mcp/server.hpp"
#include "output/writer.hpp"
#include "surface/surface.hpp"

using namespace wendrift;

int main(int argc, char** argv) {
  bool devMode = config::buildDevMode();
  surface::setBuild(config::buildClientVersion(), config::buildDistribution());
  auto opts = app::parseGlobalOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (opts.json) output::disableColor();
  output::Writer out(opts.json ? output::Mode::JSON : output::Mode::Text);
  bool startAll = !opts.ephemeral;

  if (opts.words.empty()) {
    std::fprintf(opts.help ? stdout : stderr, "Usage: wendrift <command> [flags]\n");
    return opts.help ? 0 : 1;
  }
  const std::string& cmd = opts.words[0];
  if (cmd == "start") {
    if (opts.detach)
      app::daemonStart(devMode, startAll);
    else
      app::runDaemon(devMode, opts.json, opts.verbose, startAll);
    return 0;
  }
  if (cmd == "restart") {
    if (opts.detach)
      app::daemonRestart(devMode, startAll);
    else
      app::daemonRestartForeground(devMode, opts.json, opts.verbose, startAll);
    return 0;
  }
  if (cmd == "stop") {
    app::stopCmd(devMode, out);
    return 0;
  }
  if (cmd == "mcp" && opts.words.size() == 1 && !opts.help) {
    try {
      mcp::serve(devMode, config::buildClientVersion());
    } catch (const std::exception& e) {
      app::fatal(e);
    }
    return 0;
  }
  if (cmd == "version" || cmd == "--version" || cmd == "-V") {
    std::printf("wendrift %s\n", config::buildClientVersion().c_str());
    return 0;
  }
  std::fprintf(stderr, "Unknown command: %s\nUsage: wendrift <command> [flags]\n", cmd.c_str());
  return 1;
}
