/*
 * Carries one quick tunnel from its command-line words to Ctrl+C or a failure. quickCmd checks the
 * arguments and hands them to QuickTunnel, whose run registers with the daemon, writes a project
 * file, asks for a reload, waits for the public URL and then redraws a live view. Tunnel
 * notifications and signals meet in one Inbox, which waitForURL and live empty in their loops. The
 * project file should last no longer than the command, so the endings in those loops remove it and
 * reload the daemon while the connection is still open.
 */
#include "cli/quick/quick_command.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/cli.hpp"
#include "app/daemon_control.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cli/quick/forward.hpp"
#include "cli/quick/live_view.hpp"
#include "cli/quick/quick_project.hpp"
#include "cli/quick/tunnel_events.hpp"
#include "client/client.hpp"
#include "config/config.hpp"
#include "namegen/namegen.hpp"

namespace wendrift::cli::quick {

namespace bj = boost::json;
using namespace std::chrono;

namespace {

// Running out of this time does not end the command: waitForURL reports the URL as pending and the
// live view starts anyway.
constexpr auto kUrlWait = seconds(30);
constexpr auto kTick = milliseconds(300);
constexpr const char* kEnterAltScreen = "\033[?1049h\033[H";
constexpr const char* kLeaveAltScreen = "\033[?1049l";

void printErr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// _Exit does not flush stdio, so all the open streams are flushed by hand first. Destructors are
// skipped too, so callers remove the project file before they come here.
[[noreturn]] void exitFailure() {
  std::fflush(nullptr);
  // No static destructors: the client's reader thread may still run.
  std::_Exit(1);
}

[[noreturn]] void fail(const std::string& text) {
  printErr(text);
  exitFailure();
}

// For calls whose failure must not stop the command, cleanup above all: with the daemon gone, the
// reload in removeProject throws and the exit still goes on.
void callIgnoring(client::Client& c, const std::string& method, const std::optional<std::string>& params = {}) {
  try {
    c.call(method, params);
  } catch (const std::exception&) {
  }
}

// Gives 0 when standard output is not a terminal, as the ioctl then fails.
int terminalWidth() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

// The proxy ports from config.show; 0, a missing value or a failed call
// mean the standard ports.
std::pair<int, int> proxyPorts(client::Client& c) {
  int https = 443, http = 80;
  try {
    auto v = json::tryParse(c.call("config.show"));
    auto* daemon = v && v->is_object() ? v->as_object().if_contains("daemon") : nullptr;
    // Checks each level before going down, and leaves the default in place when a level is
    // missing, is of another type or holds a port outside 1-65535. With
    // {"daemon":{"proxy_https":{"port":8443}}} the result is {8443, 80}.
    auto port = [&](const char* section, int& into) {
      auto* s = daemon && daemon->is_object() ? daemon->as_object().if_contains(section) : nullptr;
      auto* p = s && s->is_object() ? s->as_object().if_contains("port") : nullptr;
      if (p && p->is_int64() && p->get_int64() > 0 && p->get_int64() <= 65535) into = static_cast<int>(p->get_int64());
    };
    port("proxy_https", https);
    port("proxy_http", http);
  } catch (const std::exception&) {
  }
  return {https, http};
}

// One running quick tunnel: its file, its connection and how it ends.
class QuickTunnel {
 public:
  // path_ is built from the members, as the parameters have been moved from by then. That relies
  // on cfg_ and id_ being declared before path_. The writer is kept by reference and must outlive
  // this object.
  QuickTunnel(QuickRequest req, config::Config cfg, std::string id, const output::Writer& out)
      : req_(std::move(req)), cfg_(std::move(cfg)), id_(std::move(id)), out_(out),
        path_(cfg_.projectsDir + "/" + id_ + ".yml") {}

  void run() {
    client_ = app::dialStartingEphemeral(cfg_.rpcAddress(), "cli");
    registerProject(*client_);
    auto words = namegen::randomWords();
    // The noun is the service's key in the project file, so lastTunnelError can ask for the
    // service by it.
    serviceId_ = words.second;
    auto project = buildQuickProject(req_, words);
    try {
      // The text is kept, so that relinkProject can write the same file again, with the same
      // names, after a reconnect.
      yaml_ = encodeYAML(project.document);
      writeQuickProjectFile(cfg_.projectsDir, id_, yaml_);
    } catch (const std::exception& e) {
      app::fatal(e);
    }

    std::string shownTarget = req_.host + ":" + req_.port;
    int httpsPort = 443, httpPort = 80;
    if (http()) {
      callIgnoring(*client_, "proxy.set-enabled", R"({"scheme":"https","enabled":true})");
      callIgnoring(*client_, "proxy.set-enabled", R"({"scheme":"http","enabled":true})");
      std::tie(httpsPort, httpPort) = proxyPorts(*client_);
    }
    forwards_ = localForwards(req_.protocol, project.localName, shownTarget, httpsPort, httpPort);

    // From here on Ctrl+C is picked up through the inbox by waitForURL and live, which can then
    // take the project file away before the command ends.
    inbox_.catchSignals();
    printErr(fmt::format("Connecting tunnel to {}...\n", targetURL(req_)));
    // Subscribed before the reload, or a state change that follows it at once could be missed.
    unsubscribe_ = client_->onNotification(
        "tunnel.state-changed", [this](const std::string& params) { inbox_.offer(readStateChange(params, id_)); });
    try {
      client_->call("daemon.reload");
    } catch (const std::exception& e) {
      ::unlink(path_.c_str());
      // The daemon may have read the file before the call failed. This reload runs with the file
      // gone, so that the project does not stay served.
      callIgnoring(*client_, "daemon.reload");
      app::fatal(e);
    }
    for (const auto& f : forwards_) printForward(out_, f);

    // False means that the session is already shut down and the client closed, so live must not
    // run.
    if (!waitForURL(shownTarget)) return;
    live();
  }

 private:
  bool http() const { return req_.protocol != "tcp"; }

  std::string registerParams() const { return json::write(bj::object{{"project_id", id_}}); }
  void registerProject(client::Client& c) { callIgnoring(c, "quick.register", registerParams()); }

  void removeProject() {
    ::unlink(path_.c_str());
    callIgnoring(*client_, "daemon.reload");
  }

  // The callback holds this object, so it is taken off before the connection closes. Nothing may
  // call the daemon after this, hence shutDown comes first.
  void endSession() {
    unsubscribe_();
    client_->close();
  }

  void shutDown() {
    printErr("\nShutting down...\n");
    removeProject();
  }

  // False after Ctrl+C (the command is over).
  bool waitForURL(const std::string& shownTarget) {
    auto deadline = steady_clock::now() + kUrlWait;
    // The result is looked at before the signal and the deadline, so a URL that arrives at the
    // last moment still counts. The wait ends at the same deadline however often other events wake
    // the loop.
    for (;;) {
      if (auto r = inbox_.takeResult()) {
        if (!r->url.empty()) {
          forwards_.push_back(publicForward(req_.protocol, r->url, shownTarget));
          printForward(out_, forwards_.back());
          return true;
        }
        // Must come before fail, which does not return.
        removeProject();
        std::string text = "Error: " + r->err + "\n";
        if (r->code == "not_owner")
          text += "\nOmit --domain to get an auto-assigned URL,\nor add " + goQuote(req_.domain) +
                  " as a custom domain in your account first, then retry.\n";
        fail(text);
      }
      if (inbox_.takeSignal()) {
        shutDown();
        endSession();
        return false;
      }
      if (steady_clock::now() >= deadline) break;
      inbox_.wait(deadline);
    }
    // Not "connected": the edge has not confirmed the tunnel.
    std::string text = "Public URL pending: the tunnel is not connected yet\n";
    if (auto err = lastTunnelError(); !err.empty()) text += "Last error: " + err + "\n";
    printErr(text);
    // Still true: the live view runs without a public entry in forwards_.
    printStatus(out_, "url_pending", "Public URL pending");
    return true;
  }

  // The endpoint's error as the daemon holds it, else the last one notified.
  std::string lastTunnelError() {
    try {
      // Endpoint 0 is the public one, as buildQuickProject puts it first in the list.
      auto services = json::tryParse(client_->call(
          "tunnel.status", json::write(bj::object{{"project_id", id_}, {"service_id", serviceId_}, {"endpoint_idx", 0}})));
      if (services && services->is_object())
        if (auto* e = services->as_object().if_contains("error"); e && e->is_string() && !e->get_string().empty())
          return std::string(e->get_string());
    } catch (const std::exception&) {
    }
    return inbox_.lastError();
  }

  void live() {
    // The screen codes are for a terminal only; in a pipe or in JSON output they would end up
    // among the data.
    bool interactive = ::isatty(STDOUT_FILENO) && !out_.isJSON();
    if (interactive) {
      std::fputs(kEnterAltScreen, stdout);
      std::fflush(stdout);
    }
    std::vector<std::string> header;
    for (const auto& f : forwards_) header.push_back(f.line());
    ViewOutput viewOut{out_, stdout, stderr, terminalWidth};
    Relink relink = [this](client::Client& c) { return relinkProject(c); };
    std::unique_ptr<LiveView> view;
    if (http()) {
      callIgnoring(*client_, "request-inspector.enable");
      if (!interactive) printErr("\nRequests (Ctrl+C to stop):\n\n");
      view = std::make_unique<RequestView>(header, interactive, viewOut, relink);
    } else {
      if (!interactive) printErr("\nConnections (Ctrl+C to stop):\n\n");
      view = std::make_unique<ConnectionView>(header, interactive, viewOut, relink);
    }
    // Has to run before any closing message, since text printed on the alternate screen disappears
    // with it.
    auto leaveScreen = [&] {
      if (!interactive) return;
      std::fputs(kLeaveAltScreen, stdout);
      std::fflush(stdout);
    };

    auto nextTick = steady_clock::now() + kTick;
    for (;;) {
      inbox_.wait(nextTick);
      if (inbox_.takeSignal()) {
        leaveScreen();
        shutDown();
        endSession();
        return;
      }
      if (auto f = inbox_.takeFatal()) {
        leaveScreen();
        printErr("\n" + f->msg + "\n");
        printStatus(out_, "session_ended", f->msg);
        removeProject();
        exitFailure();
      }
      // An event can end the wait early; the view is still updated only when its tick is due.
      if (steady_clock::now() < nextTick) continue;
      nextTick += kTick;
      // After a long stall the missed ticks are dropped. With a tick due at 300 ms and the loop
      // back at 1000 ms, the next would be 600, already past, so it becomes 1300.
      if (steady_clock::now() > nextTick) nextTick = steady_clock::now() + kTick;
      if (!view->update(*client_, id_)) {
        leaveScreen();
        printErr("\nDaemon connection lost. Closing...\n");
        removeProject();
        exitFailure();
      }
    }
  }

  // After a reconnect: the new connection identifies, owns the project
  // again and the daemon serves it again (rewritten if it was removed).
  bool relinkProject(client::Client& c) {
    // These calls do not go through callIgnoring, because one failure means the project is not
    // linked again and the view must be told so.
    try {
      c.call("daemon.identify", R"({"client":"cli"})");
      c.call("quick.register", registerParams());
      if (::access(path_.c_str(), F_OK) != 0) writeQuickProjectFile(cfg_.projectsDir, id_, yaml_);
      c.call("daemon.reload");
    } catch (const std::exception& e) {
      printErr("Error: " + std::string(e.what()) + "\n");
      return false;
    }
    return true;
  }

  QuickRequest req_;
  config::Config cfg_;
  std::string id_;
  const output::Writer& out_;
  std::string path_;
  std::string yaml_;
  std::string serviceId_;
  std::unique_ptr<client::Client> client_;
  std::vector<ForwardEntry> forwards_;
  Inbox inbox_;
  // Does nothing until run subscribes, so calling it is valid at any time.
  std::function<void()> unsubscribe_ = [] {};
};

}  // namespace

void quickCmd(const std::string& protocol, const std::vector<std::string>& args, bool devMode,
              const output::Writer& out) {
  // Arguments are checked before the configuration is made, so a mistyped command leaves no file
  // behind. fail does not return, so the variant holds a request below.
  auto parsed = parseQuickArgs(protocol, args);
  if (auto* err = std::get_if<std::string>(&parsed)) fail(*err);
  auto& req = std::get<QuickRequest>(parsed);
  config::Config cfg;
  std::string id;
  try {
    cfg = config::make(devMode);
    id = quickProjectID(req.protocol, req.port);
  } catch (const std::exception& e) {
    app::fatal(e);
  }
  QuickTunnel(std::move(req), std::move(cfg), std::move(id), out).run();
}

}  // namespace wendrift::cli::quick
