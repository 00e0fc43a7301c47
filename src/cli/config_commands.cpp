/*
 * Prints the configuration and the data directory's path. configShowCmd asks a running daemon
 * first and falls back to the settings file when it cannot connect. The file is shown either as
 * its own text or converted from YAML to JSON; both forms look up the account key with
 * accountKeyIn and put the result of maskedAccountKey in its place. The daemon's view is passed on
 * as received for JSON, or laid out as daemon settings followed by projects.
 */
#include "cli/config_commands.hpp"

#include <cstdio>

#include <boost/json.hpp>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "app/cli.hpp"
#include "app/daemon_control.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/daemon_calls.hpp"
#include "config/config.hpp"
#include "configstore/loaded_project.hpp"

namespace wendrift::cli {

namespace bj = boost::json;

namespace {

constexpr std::string_view kAccountKey = "account-key";

void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Plain scalars read as YAML 1.2's core schema reads them; quoted ones stay text.
bj::value scalarValue(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  // yaml-cpp gives a plain scalar without an explicit tag the tag "?". A tagged one, such as !!str
  // 42, keeps its text just as a quoted one does.
  if (node.Tag() != "?") return bj::value(s);
  // The null pattern ends in an empty alternative, so an empty scalar is null too.
  static const RE2 kNull("null|Null|NULL|~|"), kTrue("true|True|TRUE"), kFalse("false|False|FALSE");
  static const RE2 kInt("[-+]?[0-9]+"), kHex("0x[0-9a-fA-F]+"), kOct("0o[0-7]+");
  static const RE2 kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (RE2::FullMatch(s, kNull)) return nullptr;
  if (RE2::FullMatch(s, kTrue)) return true;
  if (RE2::FullMatch(s, kFalse)) return false;
  try {
    // Integers must be tried before kFloat, which also matches plain digits and would turn 42 into
    // 42.0. A leading zero does not mean octal: 010 is read as 10.
    if (RE2::FullMatch(s, kInt)) return bj::value(std::stoll(s));
    if (RE2::FullMatch(s, kHex)) return bj::value(std::stoll(s.substr(2), nullptr, 16));
    // The prefix is cut off because stoll does not know 0o: 0o17 is parsed as 17 in base 8 and
    // gives 15.
    if (RE2::FullMatch(s, kOct)) return bj::value(std::stoll(s.substr(2), nullptr, 8));
    if (RE2::FullMatch(s, kFloat)) return bj::value(std::stod(s));
  } catch (const std::exception&) {
    // Out of range: kept as the text it is.
  }
  return bj::value(s);
}

bj::value toJSON(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      bj::object o;
      for (const auto& kv : node) o[kv.first.Scalar()] = toJSON(kv.second);
      return json::sorted(std::move(o));
    }
    case YAML::NodeType::Sequence: {
      bj::array a;
      for (const auto& item : node) a.push_back(toJSON(item));
      return a;
    }
    case YAML::NodeType::Scalar:
      return scalarValue(node);
    // Null and undefined nodes, and so the root of an empty file, become JSON null.
    default:
      return nullptr;
  }
}

// The account key's value as the file holds it, or "" when it has none
// that reads.
std::string accountKeyIn(const std::string& text) {
  try {
    // On a const node operator[] only looks up, and a missing key gives an invalid node that the
    // test below turns away.
    const YAML::Node root = YAML::Load(text);
    if (root.IsMap()) {
      const YAML::Node& key = root[std::string(kAccountKey)];
      if (key && key.IsScalar()) return key.Scalar();
    }
  } catch (const std::exception&) {
  }
  return "";
}

void printFromDisk(bool devMode, const output::Writer& out) {
  auto cfg = app::pathsOrFatal(devMode);
  std::optional<std::string> text;
  try {
    text = readFileIfExists(cfg.configFile);
  } catch (const std::exception& e) {
    app::fatal(e);
  }
  if (!text) {
    printOut(out.isJSON() ? "{}\n" : "No configuration file found.\n");
    return;
  }
  if (out.isJSON()) {
    bj::value v;
    try {
      // YAML that does not parse throws here, and the command ends with that error.
      v = settingsAsJSON(*text);
    } catch (const std::exception& e) {
      app::fatal(e);
    }
    // The result is dereferenced unchecked because its input was written by json::write just
    // before.
    printOut(*json::indent(json::write(v), "", "  ") + "\n");
    return;
  }
  out.header("Daemon Configuration (from disk, daemon not running)");
  printOut(maskSettingsText(*text) + "\n");
}

void printProjects(const output::Writer& out, const bj::object* projects) {
  // A null pointer stands for a view without projects and counts as 0.
  out.header("Projects (" + std::to_string(projects ? projects->size() : 0) + ")");
  if (!projects || projects->empty()) {
    printOut("  (none)\n");
    return;
  }
  for (const auto& [key, value] : *projects) {
    // value_to throws when an entry does not have the expected shape. configShowCmd catches that
    // and ends the command, with the earlier projects already printed.
    auto p = bj::value_to<configstore::LoadedProject>(value);
    printOut("  " + (p.project.name.empty() ? std::string(key) : p.project.name) + "\n");
    std::vector<output::KV> rows = {{"    Services", std::to_string(p.project.services.size())},
                                    {"    Path", p.filePath}};
    if (p.external) rows.push_back({"    External", "yes"});
    out.keyValue(rows);
  }
}

// Only a boolean true counts as enabled; a missing section, a missing flag or another kind of
// value reads as disabled.
bool proxyEnabled(const bj::object& daemon, const char* key) {
  auto* p = daemon.if_contains(key);
  if (!p || !p->is_object()) return false;
  auto* e = p->as_object().if_contains("enabled");
  return e && e->is_bool() && e->get_bool();
}

// Absent and null give an empty string, but unlike in proxyEnabled any other kind throws and ends
// the command.
std::string textOf(const bj::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (v && !v->is_string() && !v->is_null()) throw Error(std::string("json: cannot unmarshal into field ") + key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

}  // namespace

std::string maskedAccountKey(const std::string& key) {
  if (key.empty()) return "(none)";
  // The first 8 characters are shown only from a length of 22 on, so at least 14 stay hidden.
  // Every shorter key gives the same four stars, which do not reveal its length.
  if (key.size() > 21) return key.substr(0, 8) + "****";
  return "****";
}

std::string maskSettingsText(const std::string& text) {
  std::string key = accountKeyIn(text);
  std::string masked = maskedAccountKey(key);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // end lies behind the newline, so other lines are copied with their line ends. A last line
    // without one runs to the end of the text and gets none added.
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view line(text.data() + pos, end - pos);
    // Matches only at the start of a line, and the colon must follow directly, so
    // "account-key-old:" is left alone. The rest of the line is replaced, including a comment
    // after the value.
    if (line.starts_with(kAccountKey) && line.substr(kAccountKey.size(), 1) == ":") {
      out += std::string(kAccountKey) + ": " + masked + (nl == std::string::npos ? "" : "\n");
    } else {
      out += line;
    }
    pos = end;
  }
  // The key written anywhere else (a block scalar, a copy under another name).
  if (key.size() >= 4)
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + masked.size()))
      out.replace(at, key.size(), masked);
  return out;
}

namespace {

void maskEverywhere(bj::value& v, const std::string& key, const std::string& masked) {
  if (auto* s = v.if_string()) {
    // Each search resumes behind the inserted mask, so the loop ends even if the mask itself
    // contains the key.
    std::string text(*s);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + masked.size()))
      text.replace(at, key.size(), masked);
    *s = text;
  } else if (auto* a = v.if_array()) {
    for (auto& item : *a) maskEverywhere(item, key, masked);
  } else if (auto* o = v.if_object()) {
    for (auto& [k, item] : *o) maskEverywhere(item, key, masked);
  }
}

}  // namespace

bj::value settingsAsJSON(const std::string& text) {
  bj::value v = toJSON(YAML::Load(text));
  std::string key = accountKeyIn(text), masked = maskedAccountKey(key);
  // The length test also keeps out the empty key, which would match at every position, and very
  // short ones, which would match unrelated text.
  if (key.size() >= 4) maskEverywhere(v, key, masked);
  // Runs whatever the key's length or kind, so a short key in its own field is replaced as well. A
  // file without the field does not gain one.
  if (auto* o = v.if_object())
    if (auto* k = o->if_contains(kAccountKey)) *k = masked;
  return v;
}

void configShowCmd(bool devMode, const output::Writer& out) {
  auto cfg = app::pathsOrFatal(devMode);
  std::unique_ptr<client::Client> c;
  try {
    // Only the connection attempt may fall back to the file. Once connected, a failing call is
    // reported instead of being answered from disk.
    c = client::Client::dial(cfg.rpcAddress());
  } catch (const std::exception&) {
    printFromDisk(devMode, out);
    return;
  }
  app::checkProtocol(*c);
  std::string raw = callOrFatal(*c, "config.show");
  c->close();
  if (out.isJSON()) {
    out.json(raw);
    return;
  }
  try {
    auto v = json::tryParse(raw);
    if (!v || !v->is_object()) throw Error("invalid configuration view from the daemon");
    const auto& view = v->as_object();
    bj::object daemon;
    // A missing or mistyped section leaves the object empty; the rows then show "(none)", empty
    // texts and "disabled".
    if (auto* d = view.if_contains("daemon"); d && d->is_object()) daemon = d->as_object();
    auto* keySet = daemon.if_contains("account_key_set");
    out.header("Daemon Configuration");
    // Reads just the flag that says whether a key is set, so this layout has no key to mask.
    out.keyValue({{"  Account key", keySet && keySet->is_bool() && keySet->get_bool() ? "(set)" : "(none)"},
                  {"  Device ID", textOf(daemon, "device_id")},
                  {"  Device name", textOf(daemon, "device_name")},
                  {"  Proxy HTTP", proxyEnabled(daemon, "proxy_http") ? "enabled" : "disabled"},
                  {"  Proxy HTTPS", proxyEnabled(daemon, "proxy_https") ? "enabled" : "disabled"}});
    printOut("\n");
    const bj::object* projects = nullptr;
    // if_object gives null for any other kind, which printProjects shows as no projects.
    if (auto* p = view.if_contains("projects")) projects = p->if_object();
    printProjects(out, projects);
  } catch (const std::exception& e) {
    app::fatal(e);
  }
}

void configPathCmd(bool devMode) { printOut(app::pathsOrFatal(devMode).dataDir + "\n"); }

}  // namespace wendrift::cli
