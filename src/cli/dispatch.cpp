/*
 * Turns the argument list into one handler call and an exit status. run parses the global options,
 * answers help and empty command lines itself, looks the first word up in commandTable, checks the
 * terms where the row asks for it, and hands the handler an Invocation. Small adapter functions
 * wrap commands with different signatures into the one handler type the table stores. Misuse is
 * reported through failWith, which does not return; a handler that returns counts as success.
 */
#include "cli/dispatch.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/daemon_control.hpp"
#include "app/run_daemon.hpp"
#include "cli/access_commands.hpp"
#include "cli/comments_commands.hpp"
#include "cli/config_commands.hpp"
#include "cli/consent.hpp"
#include "cli/info_commands.hpp"
#include "cli/install/install_cli.hpp"
#include "cli/install/update.hpp"
#include "cli/mcp_commands.hpp"
#include "cli/quick/quick_command.hpp"
#include "cli/snapshot_commands.hpp"
#include "cli/traffic_commands.hpp"
#include "cli/usage.hpp"
#include "config/config.hpp"
#include "mcp/server.hpp"
#include "surface/surface.hpp"

namespace wendrift::cli {

namespace {

void printTo(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// The row of a command whose handler this build does not have yet.
[[noreturn]] void notAvailable(const std::string& command) {
  app::fatal("the \"" + command + "\" command is not available in this version");
}

// The lambda keeps its own copy of the protocol, because it lives on in the command table after
// this call has returned.
std::function<void(const Invocation&)> quickCommand(std::string protocol) {
  return [protocol](const Invocation& inv) { quick::quickCmd(protocol, inv.args, inv.devMode, inv.out); };
}

std::function<void(const Invocation&)> unavailable(std::string command) {
  return [command](const Invocation&) { notAvailable(command); };
}

// `projects ls`, `tunnel rm <url>`, …: the sub-word decides, a missing or
// unknown one is a usage error.
bool isList(const Invocation& inv) { return !inv.args.empty() && (inv.args[0] == "ls" || inv.args[0] == "list"); }

// start and restart: in the background with -d, else in this process.
std::function<void(const Invocation&)> daemonCommand(void (*background)(bool, bool),
                                                     void (*foreground)(bool, bool, bool, bool)) {
  // Only the foreground variant gets the JSON and verbose options; the background one has no
  // parameters for them. The ephemeral option turns startAll off for both.
  return [background, foreground](const Invocation& inv) {
    bool startAll = !inv.options.ephemeral;
    if (inv.options.detach)
      background(inv.devMode, startAll);
    else
      foreground(inv.devMode, inv.options.json, inv.options.verbose, startAll);
  };
}

std::function<void(const Invocation&)> listingCommand(std::string command,
                                                      void (*list)(bool, const output::Writer&)) {
  return [command, list](const Invocation& inv) {
    // The bare command is a usage error too: wendrift projects fails, wendrift projects ls lists.
    // Words after ls are ignored.
    if (!isList(inv)) failWith("Usage: wendrift " + command + " <ls>\n");
    list(inv.devMode, inv.out);
  };
}

void tunnelCommand(const Invocation& inv) {
  static const std::string usage = "Usage: wendrift tunnel <ls | rm <url>>\n";
  if (isList(inv)) return tunnelListCmd(inv.devMode, inv.out);
  // The size check comes first, so tunnel rm without a URL falls through to the usage text instead
  // of reading a missing args[1].
  if (inv.args.size() >= 2 && (inv.args[0] == "rm" || inv.args[0] == "remove"))
    return tunnelRemoveCmd(inv.devMode, inv.out, inv.args[1]);
  failWith(usage);
}

void configCommand(const Invocation& inv) {
  if (inv.args.empty()) failWith("Usage: wendrift config <show|path>\n");
  if (inv.args[0] == "show") return configShowCmd(inv.devMode, inv.out);
  if (inv.args[0] == "path") return configPathCmd(inv.devMode);
  failWith("Unknown config command: " + inv.args[0] + "\n");
}

// For handlers that take no words: extra arguments are dropped without an error.
std::function<void(const Invocation&)> plain(void (*command)(bool, const output::Writer&)) {
  return [command](const Invocation& inv) { command(inv.devMode, inv.out); };
}

std::function<void(const Invocation&)> family(void (*command)(bool, const std::vector<std::string>&,
                                                              const output::Writer&)) {
  return [command](const Invocation& inv) { command(inv.devMode, inv.args, inv.out); };
}

void listHint(const Invocation&) {
  failWith("Specify what to list:\n  wendrift projects ls\n  wendrift services ls\n  wendrift tunnel ls\n");
}

void mcpCommand(const Invocation& inv) {
  // With further words this is a settings command; the bare word runs the server in this process
  // until serve returns.
  if (!inv.args.empty()) return mcpSettingsCmd(inv.devMode, inv.args, inv.out);
  try {
    mcp::serve(inv.devMode, config::buildClientVersion());
  } catch (const std::exception& e) {
    app::fatal(e);
  }
}

}  // namespace

void failWith(const std::string& text) {
  printTo(stderr, text);
  // _Exit does not flush stdio, so buffered standard output would be lost without this.
  std::fflush(nullptr);
  // No static destructors: other threads may still be running.
  std::_Exit(1);
}

const std::vector<Command>& commandTable() {
  // Built once, on the first call, and kept for the life of the process, so the pointers
  // findCommand returns stay valid. The bool in a row is checksTerms: http, https, tcp, start and
  // restart have it set.
  static const std::vector<Command> table = {
      {{"http"}, true, quickCommand("http")},
      {{"https"}, true, quickCommand("https")},
      {{"tcp"}, true, quickCommand("tcp")},
      {{"start"}, true, daemonCommand(app::daemonStart, app::runDaemon)},
      {{"restart"}, true, daemonCommand(app::daemonRestart, app::daemonRestartForeground)},
      {{"stop"}, false, [](const Invocation& inv) { app::stopCmd(inv.devMode, inv.out); }},
      {{"status"}, false, plain(statusCmd)},
      {{"reload"}, false, plain(reloadCmd)},
      {{"version", "--version", "-V"}, false, plain(versionCmd)},
      {{"projects"}, false, listingCommand("projects", projectsListCmd)},
      {{"services"}, false, listingCommand("services", servicesListCmd)},
      {{"tunnel"}, false, tunnelCommand},
      {{"config"}, false, configCommand},
      {{"ls", "list"}, false, listHint},
      {{"traffic"}, false, family(trafficCmd)},
      {{"install-cli"}, false,
       [](const Invocation& inv) {
         // The empty text adds no message; the call only sets the exit status to 1.
         if (install::installCli(inv.args) != 0) failWith("");
       }},
      {{"update"}, false,
       [](const Invocation& inv) {
         if (install::updateCmd(inv.args, inv.devMode) != 0) failWith("");
       }},
      {{"snapshot"}, false, family(snapshotCmd)},
      {{"access"}, false, family(accessCmd)},
      {{"comments"}, false, family(commentsCmd)},
      {{"mcp"}, false, mcpCommand},
      {{"accept-terms"}, false, [](const Invocation& inv) { acceptTermsCmd(inv.devMode, inv.out); }},
  };
  return table;
}

const Command* findCommand(const std::string& word) {
  for (const auto& c : commandTable())
    for (const auto& w : c.words)
      if (w == word) return &c;
  return nullptr;
}

int run(const std::vector<std::string>& args) {
  bool devMode = config::buildDevMode();
  surface::setBuild(config::buildClientVersion(), config::buildDistribution());
  auto options = app::parseGlobalOptions(args);
  if (options.json) output::disableColor();
  output::Writer out(options.json ? output::Mode::JSON : output::Mode::Text);

  const std::string usage = usageText() + "\n";
  // Help that was asked for goes to standard output with status 0; the same text for a missing
  // command is an error, on standard error with status 1.
  if (options.words.empty()) {
    printTo(options.help ? stdout : stderr, usage);
    return options.help ? 0 : 1;
  }
  const std::string& word = options.words[0];
  // Answered before the lookup and the terms check, so http --help does not prompt. A word without
  // help text gets the general usage and status 1.
  if (options.help) {
    auto help = commandHelp(word);
    printTo(help ? stdout : stderr, help.value_or(usage));
    return help ? 0 : 1;
  }
  const Command* command = findCommand(word);
  if (!command) {
    printTo(stderr, "Unknown command: " + word + "\n" + usage);
    return 1;
  }
  // May prompt or end the process, so it has to come before the handler starts any work.
  if (command->checksTerms) ensureTermsAccepted(devMode, options.acceptTerms);
  // The Invocation refers to options and out in this frame, so a handler must not keep it after
  // returning. Its args leave out the command word: tunnel rm URL arrives as rm and URL.
  command->run(Invocation{devMode, options, {options.words.begin() + 1, options.words.end()}, out});
  return 0;
}

}  // namespace wendrift::cli
