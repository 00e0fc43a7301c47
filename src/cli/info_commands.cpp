/*
 * Prints what the daemon reports about itself, its projects, services and tunnels, and releases
 * public URLs. Except for versionCmd, a command fetches the raw answer first and passes it to
 * show, which prints it as it came in JSON mode or runs the command's text view. The views that
 * print rows decode the complete answer before they print, so a bad answer ends the command
 * without half a table. versionCmd goes its own way, since it has to give a result without a
 * daemon too.
 */
#include "cli/info_commands.hpp"

#include <cstdio>
#include <map>

#include <boost/json.hpp>

#include "app/cli.hpp"
#include "app/daemon_control.hpp"
#include "base/json.hpp"
#include "base/params.hpp"
#include "base/strings.hpp"
#include "cli/daemon_calls.hpp"
#include "cli/formats.hpp"
#include "cli/public_urls.hpp"
#include "config/config.hpp"
#include "configstore/json_codec.hpp"
#include "configstore/loaded_project.hpp"
#include "configstore/text.hpp"

namespace wendrift::cli {

namespace bj = boost::json;

namespace {

// The daemon's answer in JSON mode, else the text view.
template <typename Text>
void show(const output::Writer& out, const std::string& raw, Text text) {
  // The text callback runs in text mode only, so its decoding errors cannot stop a command in JSON
  // mode.
  if (out.isJSON())
    out.json(raw);
  else
    text();
}

// A decoded answer; what does not decode ends the command.
template <typename Decode>
auto decodeOrFatal(Decode decode) {
  try {
    return decode();
  } catch (const std::exception& e) {
    app::fatal(e);
  }
}

bj::value parsed(const std::string& raw) {
  auto v = json::tryParse(raw);
  if (!v) throw Error("invalid JSON in the daemon's answer");
  return std::move(*v);
}

bj::object parsedObject(const std::string& raw) {
  auto v = parsed(raw);
  // null counts as an empty object, so a listing shows just its header instead of failing.
  if (v.is_null()) return {};
  if (!v.is_object()) throw Error("json: cannot unmarshal " + std::string(params::kindName(v)) + " into an object");
  return std::move(v.as_object());
}

bj::array parsedArray(const std::string& raw) {
  auto v = parsed(raw);
  // As with objects, null means no entries; tunnelListCmd then says that there are no active
  // tunnels.
  if (v.is_null()) return {};
  if (!v.is_array()) throw Error("json: cannot unmarshal " + std::string(params::kindName(v)) + " into a list");
  return std::move(v.as_array());
}

// A missing key gives an empty text, so an answer without the field still prints, with a blank
// cell.
std::string text(const bj::object& o, std::string_view key) { return params::optionalString(o, key).value_or(""); }

std::int64_t number(const bj::object& o, std::string_view key) { return params::optionalInt(o, key).value_or(0); }

// Answers a command on the identified connection with one call.
std::string callOnce(bool devMode, const std::string& method, const std::optional<std::string>& params = std::nullopt) {
  auto c = app::getClient(devMode);
  // A failed call ends the process inside callOrFatal, so close is reached only with a result in
  // hand.
  std::string raw = callOrFatal(*c, method, params);
  c->close();
  return raw;
}

}  // namespace

void statusCmd(bool devMode, const output::Writer& out) {
  std::string raw = callOnce(devMode, "daemon.status");
  show(out, raw, [&] {
    auto rows = decodeOrFatal([&] {
      auto o = parsedObject(raw);
      std::vector<output::KV> kv = {
          {"Status", text(o, "status")},
          {"Version", text(o, "version")},
          {"Protocol", std::to_string(number(o, "protocol"))},
          {"Projects", std::to_string(number(o, "projects"))},
          {"Clients", std::to_string(number(o, "clients"))},
          {"Uptime", uptimeText(number(o, "uptime_seconds"))},
          {"Dev mode", params::optionalBool(o, "dev_mode").value_or(false) ? "yes" : "no"},
          {"Address", text(o, "address")},
      };
      // The row appears only when the daemon names its binary.
      if (auto exe = text(o, "owner_exe"); !exe.empty()) kv.push_back({"Daemon binary", exe});
      return kv;
    });
    out.keyValue(rows);
  });
}

void reloadCmd(bool devMode, const output::Writer& out) {
  std::string raw = callOnce(devMode, "daemon.reload");
  show(out, raw, [&] { out.success("Configuration reloaded"); });
}

void projectsListCmd(bool devMode, const output::Writer& out) {
  std::string raw = callOnce(devMode, "projects.list");
  show(out, raw, [&] {
    auto lines = decodeOrFatal([&] {
      std::vector<std::vector<std::string>> rows = {{"ID", "NAME", "SERVICES", "EXTERNAL"}};
      // The map key is not used: the ID column comes from the project itself, and that id also
      // stands in for an empty name.
      for (const auto& [key, value] : parsedObject(raw)) {
        auto p = bj::value_to<configstore::LoadedProject>(value);
        rows.push_back({p.id, p.project.name.empty() ? p.id : p.project.name,
                        std::to_string(p.project.services.size()), p.external ? "true" : "false"});
      }
      return rows;
    });
    printTable(lines);
  });
}

void servicesListCmd(bool devMode, const output::Writer& out) {
  std::string raw = callOnce(devMode, "services.list");
  show(out, raw, [&] {
    auto lines = decodeOrFatal([&] {
      std::vector<std::vector<std::string>> rows = {{"PROJECT", "SERVICE", "TARGET", "ENDPOINTS"}};
      for (const auto& item : parsedArray(raw)) {
        if (!item.is_object()) throw Error("json: cannot unmarshal " + std::string(params::kindName(item)) + " into svcInfo");
        const auto& o = item.as_object();
        std::string name = text(o, "name");
        // An unnamed service is listed under its id.
        rows.push_back({text(o, "project_id"), name.empty() ? text(o, "service_id") : name, text(o, "target"),
                        std::to_string(number(o, "endpoints"))});
      }
      return rows;
    });
    printTable(lines);
  });
}

void tunnelListCmd(bool devMode, const output::Writer& out) {
  std::string raw = callOnce(devMode, "tunnel.list");
  show(out, raw, [&] {
    auto lines = decodeOrFatal([&] {
      std::vector<std::vector<std::string>> rows = {{"TUNNEL URL", "TARGET", "PROTOCOL", "PROJECT", "EDGE"}};
      for (const auto& item : parsedArray(raw)) {
        if (!item.is_object()) throw Error("json: cannot unmarshal " + std::string(params::kindName(item)) + " into tunnelInfo");
        const auto& o = item.as_object();
        rows.push_back({text(o, "tunnel_url"), text(o, "local_target"), text(o, "protocol"), text(o, "project_id"),
                        text(o, "edge_host")});
      }
      return rows;
    });
    // The header row is there from the start, so a single line means no tunnels.
    if (lines.size() == 1) {
      std::printf("No active tunnels.\n");
      std::fflush(stdout);
      return;
    }
    printTable(lines);
  });
}

namespace {

// The provider of the endpoint that holds url, or none when no endpoint does.
std::optional<std::string> providerOf(client::Client& c, const std::string& url) {
  // Both sides are normalised, so different spellings of one URL can match. A url that normalises
  // to nothing matches no endpoint, not even one whose own URL does the same.
  std::string want = configstore::normaliseLookupURL(url);
  if (want.empty()) return std::nullopt;
  for (const auto& e : configuredEndpoints(c))
    if (configstore::normaliseLookupURL(e.endpoint.url) == want) return e.endpoint.provider;
  return std::nullopt;
}

}  // namespace

void tunnelRemoveCmd(bool devMode, const output::Writer& out, const std::string& url) {
  // One connection serves both the lookup and the removal. A URL that no endpoint holds is not
  // refused here: the request still goes out and the daemon's answer decides.
  auto c = app::getClient(devMode);
  // The daemon's removal takes any endpoint; this command releases public URLs only.
  if (auto provider = providerOf(*c, url); provider && *provider != "wendrift")
    app::fatal(goQuote(url) + " is a local URL, not a Public URL; tunnel rm only releases Public URLs");
  bj::object params{{"url", url}};
  std::string raw = callOrFatal(*c, "endpoints.remove-by-url", paramsOf(params));
  c->close();
  show(out, raw, [&] {
    std::string removed;
    // The removal call has succeeded by now, so an answer that cannot be read must not look like a
    // failure; the message then shows the url as it was given.
    try {
      removed = text(parsedObject(raw), "url");
    } catch (const std::exception&) {
    }
    out.success("Removed Public URL " + (removed.empty() ? url : removed));
  });
}

void versionCmd(bool devMode, const output::Writer& out) {
  // State and version are filled in as far as the steps get: no connection gives "not running", a
  // failed status call leaves "unknown", and an answer gives "running" even when its version
  // cannot be read.
  std::string state = "unknown", version;
  try {
    auto cfg = config::make(devMode);
    std::unique_ptr<client::Client> c;
    // A failed dial is caught on its own, because here it is a result to report and not an error.
    try {
      c = client::Client::dial(cfg.rpcAddress());
    } catch (const std::exception&) {
      state = "not running";
    }
    if (c) {
      std::optional<std::string> raw;
      try {
        raw = c->call("daemon.status");
      } catch (const std::exception&) {
      }
      c->close();
      if (raw) {
        state = "running";
        try {
          version = text(parsedObject(*raw), "version");
        } catch (const std::exception&) {
        }
      }
    }
  } catch (const std::exception&) {
    state = "unknown";
  }
  std::string client = config::buildClientVersion();
  if (out.isJSON()) {
    // The same three keys are written in each case; daemon is an empty string when no version was
    // learned.
    bj::object report{{"client", client}, {"daemon", version}, {"daemon_status", state}};
    out.json(json::write(report));
    return;
  }
  std::string daemonLine;
  // A running daemon of version 1.2 prints as 1.2 (running); the other states stand alone on the
  // line.
  if (state != "running")
    daemonLine = state;
  else if (version.empty())
    daemonLine = "running (version unknown)";
  else
    daemonLine = version + " (running)";
  std::printf("wendrift %s (client)\ndaemon   %s\n", client.c_str(), daemonLine.c_str());
  std::fflush(stdout);
}

}  // namespace wendrift::cli
