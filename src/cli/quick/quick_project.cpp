/*
 * Turns the words of a quick tunnel command into a checked request, and that request into the YAML
 * project file the daemon reads. parseQuickArgs gathers the options and reports the first problem
 * as text in its variant, while the later steps throw Error. buildQuickProject lays the request
 * out as a JSON object, encodeYAML renders it and writeQuickProjectFile stores it, readable by its
 * owner only. The steps share no state, so the caller may keep the YAML and write it again.
 */
#include "cli/quick/quick_project.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <yaml-cpp/yaml.h>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "configstore/records.hpp"
#include "configstore/yaml_codec.hpp"

namespace wendrift::cli::quick {

namespace bj = boost::json;

// The options left out for tcp are the ones parseQuickArgs refuses for it.
std::string usageLine(const std::string& protocol) {
  std::string line = "Usage: wendrift " + protocol + " <port> [--host <hostname>]";
  if (protocol != "tcp") line += " [-H \"Name: value\"] [--domain <custom-domain>]";
  return line;
}

std::optional<std::string> parsePort(const std::string& word) {
  std::string_view digits = word;
  // from_chars takes no plus sign, so one is dropped here. "++80" still begins with a sign after
  // that and is refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Stopping before the end refuses "80x", and ec catches numbers too large for a long.
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535) return std::nullopt;
  // Written anew from the number, so "0022" becomes "22".
  return std::to_string(value);
}

std::variant<HeaderRule, std::string> parseHeaderFlag(const std::string& value) {
  // Only the first colon splits, so "X-Colon: a:b" keeps "a:b" as its value. Without a colon the
  // name stays empty and the function returns before colon + 1 is used.
  auto colon = value.find(':');
  std::string name = colon == std::string::npos ? "" : std::string(trimSpace(std::string_view(value).substr(0, colon)));
  if (name.empty() || !configstore::validHeaderName(name))
    return fmt::format("invalid header {} (expected \"Name: value\")", goQuote(value));
  std::string v(trimSpace(std::string_view(value).substr(colon + 1)));
  // A line break inside the value would start another header line.
  if (v.find_first_of("\r\n") != std::string::npos)
    return fmt::format("header {}: the value must be a single line", name);
  return HeaderRule{name, v};
}

std::optional<std::string> validTargetHost(const std::string& host) {
  auto bad = fmt::format("invalid --host {}: use a bare hostname or IP, e.g. myapp.test", goQuote(host));
  if (host.empty()) return bad;
  // The view refers into this text.
  const std::string text = "http://" + host + ":1/";
  auto u = boost::urls::parse_uri(text);
  if (!u || u->has_userinfo() || u->encoded_host_and_port() != host + ":1" || u->encoded_path() != "/" ||
      u->has_query() || u->has_fragment())
    return bad;
  return std::nullopt;
}

std::variant<QuickRequest, std::string> parseQuickArgs(const std::string& protocol,
                                                       const std::vector<std::string>& args) {
  if (args.empty()) return usageLine(protocol) + "\n";
  QuickRequest req;
  req.protocol = protocol;
  auto port = parsePort(args[0]);
  if (!port) return "Invalid port: " + args[0] + " (must be 1-65535)\n";
  req.port = *port;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Words that are no known option are skipped without an error.
    if (flag != "--host" && flag != "--domain" && flag != "-H" && flag != "--header") continue;
    if (i + 1 >= args.size()) return "Error: " + flag + " needs a value\n";
    // Takes the next word whatever it looks like, so "--host --domain" makes "--domain" the host.
    // A repeated --host or --domain replaces the earlier one, while headers add up in order.
    const std::string& value = args[++i];
    if (flag == "--host") {
      req.host = value;
    } else if (flag == "--domain") {
      req.domain = value;
    } else {
      auto rule = parseHeaderFlag(value);
      if (auto* err = std::get_if<std::string>(&rule)) return "Error: " + *err + "\n";
      req.headers.push_back(std::get<HeaderRule>(rule));
    }
  }
  // Checked after the loop, so with both options given the --domain message comes first, whatever
  // their order.
  if (protocol == "tcp") {
    if (!req.domain.empty()) return "Error: --domain is not supported for TCP tunnels\n";
    if (!req.headers.empty()) return "Error: -H is not supported for TCP tunnels (no HTTP headers to set)\n";
  }
  if (auto err = validTargetHost(req.host)) return "Error: " + *err + "\n";
  return req;
}

std::string quickProjectID(const std::string& protocol, const std::string& port) {
  unsigned char bytes[4];
  // RAND_bytes reports success only with 1. The four bytes give eight digits, as 02x keeps leading
  // zeros: 0x0a is written "0a".
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("reading the random source failed");
  return fmt::format("_quick_{}_{}_{:02x}{:02x}{:02x}{:02x}", protocol, port, bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string targetURL(const QuickRequest& req) { return req.protocol + "://" + req.host + ":" + req.port; }

namespace {

bj::array headerList(const std::vector<HeaderRule>& rules) {
  bj::array list;
  for (const auto& r : rules) list.push_back(bj::object{{"name", r.name}, {"value", r.value}, {"mode", r.mode}});
  return list;
}

// Calls itself for nested values. Keys are sorted because a JSON object keeps them in insertion
// order, and sorting makes the text independent of how the document was built.
void emit(YAML::Emitter& out, const bj::value& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.emplace_back(m.key());
    std::sort(keys.begin(), keys.end());
    out << YAML::BeginMap;
    for (const auto& k : keys) {
      out << YAML::Key << k << YAML::Value;
      emit(out, v.as_object().at(k));
    }
    out << YAML::EndMap;
  } else if (v.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& e : v.as_array()) emit(out, e);
    out << YAML::EndSeq;
  } else if (v.is_string()) {
    std::string s(v.as_string());
    // Text such as "true" would read back as another type when left plain. The quoting applies to
    // the next scalar only.
    if (configstore::yamlNeedsQuotes(s)) out << YAML::DoubleQuoted;
    out << s;
  } else if (v.is_bool()) {
    out << v.as_bool();
  } else {
    out << bj::serialize(v);
  }
}

}  // namespace

QuickProject buildQuickProject(const QuickRequest& req, const std::pair<std::string, std::string>& words) {
  const auto& [adjective, noun] = words;
  std::string localName = adjective + "-" + noun + ".local";
  bool tcp = req.protocol == "tcp";

  // The public endpoint must stay first: the command asks the daemon for the status of endpoint 0.
  bj::object publicEndpoint{{"provider", "wendrift"}, {"protocol", tcp ? "tcp" : "http"}};
  if (!req.domain.empty()) publicEndpoint["url"] = req.domain;
  bj::object localEndpoint{{"url", localName}};
  // The local name is served over https even when the target itself speaks plain http.
  if (!tcp) localEndpoint["scheme"] = "https";
  if (!req.headers.empty()) {
    publicEndpoint["headers"] = headerList(req.headers);
    localEndpoint["headers"] = headerList(req.headers);
  }
  bj::object service{{"target", targetURL(req)}, {"endpoints", bj::array{publicEndpoint, localEndpoint}}};
  bj::object doc{{"name", adjective}, {"services", bj::object{{noun, service}}}};
  return {std::move(doc), std::move(localName)};
}

std::string encodeYAML(const bj::object& document) {
  YAML::Emitter out;
  out.SetIndent(4);
  emit(out, document);
  // The emitter does not throw on misuse but records the error, so it is checked before the text
  // is used.
  if (!out.good()) throw Error("yaml: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

void writeQuickProjectFile(const std::string& projectsDir, const std::string& id, const std::string& yaml) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(projectsDir, ec)) {
    // Makes the last folder only, so its parent must exist. EEXIST is accepted because another
    // process may have made it since the check.
    if (::mkdir(projectsDir.c_str(), 0755) != 0 && errno != EEXIST)
      throw Error::fromErrno("mkdir", projectsDir, errno);
  }
  std::string path = projectsDir + "/" + id + ".yml";
  // Header values may be tokens: the file is the user's alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // With O_NOFOLLOW a symbolic link at this path ends here as an error and its target is not
  // written.
  if (fd < 0) throw Error::fromErrno("open", path, errno);
  // The mode given to open counts only for a new file; this also tightens one that already exists,
  // before any content goes in.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t off = 0;
  // write may take only part of the text, so the loop goes on from off. An interrupted call is
  // repeated, and a result of 0 counts as failure, which keeps the loop from spinning.
  while (ok && off < yaml.size()) {
    ssize_t n = ::write(fd, yaml.data() + off, yaml.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<std::size_t>(n);
  }
  // Saved first, since close may change errno.
  int err = errno;
  ::close(fd);
  if (!ok) throw Error::fromErrno("write", path, err);
}

}  // namespace wendrift::cli::quick
