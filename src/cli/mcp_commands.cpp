/*
 * Shows and changes the agent settings through the daemon calls config.show and config.set-mcp. A
 * sub-command first becomes an object holding just the field it changes; status leaves that object
 * empty, which skips the set call. Either way the settings are then read from the daemon and
 * printed, so the output shows what the daemon reports and not what was typed.
 */
#include "cli/mcp_commands.hpp"

#include <boost/json.hpp>

#include "app/daemon_control.hpp"
#include "base/json.hpp"
#include "cli/daemon_calls.hpp"
#include "cli/dispatch.hpp"

namespace wendrift::cli {

namespace bj = boost::json;

namespace {

const std::string kUsage =
    "Usage: wendrift mcp <status|enable|disable|redact on|off|access read_only|read_write>\n";

// Takes three spellings of each value, matched exactly: "On" is refused.
bool parseOnOff(const std::vector<std::string>& words) {
  if (words.size() < 2) failWith("Usage: wendrift mcp redact <on|off>\n");
  const std::string& w = words[1];
  if (w == "on" || w == "yes" || w == "true") return true;
  if (w == "off" || w == "no" || w == "false") return false;
  failWith("Invalid value: " + w + " (use on or off)\n");
}

std::string parseAccess(const std::vector<std::string>& words) {
  if (words.size() < 2) failWith("Usage: wendrift mcp access <read_only|read_write>\n");
  const std::string& w = words[1];
  if (w != "read_only" && w != "read_write") failWith("Invalid value: " + w + " (use read_only or read_write)\n");
  return w;
}

// The three settings with their defaults; a view that does not decode
// counts as none set.
void printStatus(client::Client& c, const output::Writer& out) {
  std::string raw = callOrFatal(c, "config.show");
  bool enabled = true, redact = true;
  std::string access;
  auto v = json::tryParse(raw);
  const bj::object* mcp = nullptr;
  if (v && v->is_object())
    if (auto* d = v->as_object().if_contains("daemon"); d && d->is_object())
      if (auto* m = d->as_object().if_contains("mcp")) mcp = m->if_object();
  if (mcp) {
    auto* e = mcp->if_contains("enabled");
    auto* r = mcp->if_contains("redact");
    auto* a = mcp->if_contains("access");
    // Absent and null both mean not set. One field of another type rejects all three: with enabled
    // false and redact "x", both are shown as on.
    bool typed = (!e || e->is_bool() || e->is_null()) && (!r || r->is_bool() || r->is_null()) &&
                 (!a || a->is_string() || a->is_null());
    if (typed) {
      if (e && e->is_bool()) enabled = e->get_bool();
      if (r && r->is_bool()) redact = r->get_bool();
      if (a && a->is_string()) access = std::string(a->get_string());
    }
  }
  // Covers a missing, null or empty access alike.
  if (access.empty()) access = "read_only";
  if (out.isJSON()) {
    out.json(json::write(bj::object{{"access", access}, {"enabled", enabled}, {"redact", redact}}));
    return;
  }
  // Text mode shows whatever is not read_write as read-only, while JSON passes the string on
  // unchanged.
  out.keyValue({{"Agent access", enabled ? "on" : "off"},
                {"Redact", redact ? "on" : "off"},
                {"Write access", access == "read_write" ? "read-write" : "read-only"}});
}

}  // namespace

void mcpSettingsCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  auto c = app::getClient(devMode);
  // at() throws on an empty list, so the caller must give at least the sub-command.
  const std::string& sub = words.at(0);
  bj::object change;
  if (sub == "enable" || sub == "disable")
    change["enabled"] = sub == "enable";
  else if (sub == "redact")
    change["redact"] = parseOnOff(words);
  else if (sub == "access")
    change["access"] = parseAccess(words);
  else if (sub != "status")
    failWith("Unknown mcp command: " + sub + "\n" + kUsage);
  // A bad value has already failed in the parsing above, so it is not sent.
  if (!change.empty()) callOrFatal(*c, "config.set-mcp", paramsOf(change));
  printStatus(*c, out);
  c->close();
}

}  // namespace wendrift::cli
