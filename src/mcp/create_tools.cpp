/*
 * Creates public URLs, either with a new project or on an existing service, and replaces the
 * header rules of one. Creating adds an endpoint with an empty URL through the daemon, then
 * waitForMintedURL polls until the configuration shows a URL and the tunnel is active or time runs
 * out. If that wait throws, the matching rollback tries to undo the add, and its error says what
 * was left behind. Arguments are checked before the daemon is changed. The wait times and the
 * sources of random names are shared by the whole process.
 */
#include "mcp/create_tools.hpp"

#include <chrono>
#include <thread>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "configstore/records.hpp"
#include "mcp/args.hpp"
#include "mcp/public_url_view.hpp"
#include "mcp/waits.hpp"
#include "namegen/namegen.hpp"
#include "namegen/secrets.hpp"

namespace wendrift::mcp {

namespace bj = boost::json;

// Hands out a mutable reference to one instance, so a change to the timeout or the poll interval
// holds for every later wait.
ToolWaits& toolWaits() {
  static ToolWaits waits;
  return waits;
}

// Held as replaceable functions, so fixed words and a fixed suffix can make the generated names
// predictable.
CreateRandomness& createRandomness() {
  static CreateRandomness r{[] { return namegen::randomWords(); }, [] { return namegen::randomHex(2); }};
  return r;
}

namespace {

// The result of a wait. A url is present, but state need not be active: the deadline may have
// passed first.
struct Minted {
  std::string url;
  std::string state;
};

// Missing and null both give an empty list. enabled stays optional, so headerRules can leave it
// out when it was not given.
std::vector<HeaderArg> readHeaderList(const bj::value* v) {
  std::vector<HeaderArg> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) throw errorf("json: cannot unmarshal {} into field headers", kindOf(*v));
  for (auto& item : v->as_array()) {
    auto o = asObject(item);
    out.push_back(HeaderArg{readString(o, "name").value_or(""), readString(o, "value").value_or(""),
                            readString(o, "mode").value_or(""), readBool(o, "enabled")});
  }
  return out;
}

// Answers null when the project, the service or the index does not exist. The pointer leads into
// projects and is valid only while that map lives unchanged.
const CfgEndpoint* endpointAt(const CfgProjects& projects, const std::string& p, const std::string& s,
                              std::int64_t i) {
  auto project = projects.find(p);
  if (project == projects.end()) return nullptr;
  auto service = project->second.find(s);
  if (service == project->second.end()) return nullptr;
  if (i < 0 || static_cast<std::size_t>(i) >= service->second.endpoints.size()) return nullptr;
  return &service->second.endpoints[static_cast<std::size_t>(i)];
}

// Works in two stages: first it looks for a URL in the configuration, then it asks for the state
// of that URL. Running out of time is an error only in the first stage; once there is a URL, it is
// returned with the last state seen. The deadline is tested after the lookups, so at least one
// attempt is made even with a zero timeout.
Minted waitForMintedURL(DaemonCaller& caller, const std::string& p, const std::string& s, std::int64_t i) {
  const auto& waits = toolWaits();
  auto deadline = std::chrono::steady_clock::now() + waits.mintTimeout;
  std::string url;
  for (;;) {
    // A URL once found is kept, and the configuration is not read again.
    if (url.empty()) {
      // A failed read counts as no URL yet, so a passing fault costs one round, not the whole
      // creation.
      try {
        auto projects = fetchConfig(caller);
        if (auto* e = endpointAt(projects, p, s, i)) url = e->url;
      } catch (const std::exception&) {
      }
    }
    if (!url.empty()) {
      std::string state;
      try {
        state = publicURLState(caller, CfgPublicURL{url, p, s, i, true}).state;
      } catch (const std::exception&) {
        // A failed lookup reads as starting, which keeps the loop going and is what the agent sees
        // if time runs out here.
        state = "starting";
      }
      if (state == "active" || std::chrono::steady_clock::now() >= deadline) return {url, state};
    } else {
      // Carried out of the try block before it is thrown; thrown inside, it would be swallowed by
      // the catch that ignores failed status calls.
      std::optional<std::string> rejected;
      try {
        bj::object params{{"project_id", p}, {"service_id", s}, {"endpoint_idx", i}};
        auto o = decodeArgs(caller.call("tunnel.status", json::write(params)));
        // Only a fatal status ends the wait early. Other errors may still clear up before the
        // deadline.
        if (readBool(o, "fatal").value_or(false)) {
          rejected = readString(o, "error").value_or("");
          if (rejected->empty()) rejected = readString(o, "error_code").value_or("");
        }
      } catch (const std::exception&) {
      }
      if (rejected) throw errorf("the tunnel was rejected: {}", *rejected);
      if (std::chrono::steady_clock::now() >= deadline) throw Error("timed out waiting for the public URL to come up");
    }
    std::this_thread::sleep_for(waits.mintPollInterval);
  }
}

// Removes the whole project, which is right only because createPublicURL has just made it. The
// error is returned for the caller to throw, and it wraps the first failure even if the removal
// fails too.
Error rollbackCreate(DaemonCaller& caller, const std::string& projectID, const std::exception& failure) {
  try {
    caller.call("projects.remove", json::write(bj::object{{"id", projectID}}));
  } catch (const std::exception& r) {
    return Error::wrapping(fmt::format("{} — cleanup also failed ({}), so project {} remains; remove it in the "
                                       "Wendrift app",
                                       failure.what(), r.what(), goQuote(projectID)),
                           failure);
  }
  return Error::wrapping(fmt::format("{} — the created project was rolled back, nothing was left behind", failure.what()),
                         failure);
}

// Removes a single endpoint, since the project was there before. An index names only a position,
// so the configuration is read again, and the entry is removed only if it has the expected
// provider and still no URL.
Error rollbackAdd(DaemonCaller& caller, const std::string& p, const std::string& s, std::int64_t i,
                  const std::exception& failure) {
  try {
    auto projects = fetchConfig(caller);
    if (auto* e = endpointAt(projects, p, s, i); e && e->provider == "wendrift") {
      // A URL that came up after the wait gave up is kept, and the agent is told to look for it.
      if (!e->url.empty())
        return Error::wrapping(
            fmt::format("{} — though its URL may have just come up; check list_public_urls", failure.what()), failure);
      caller.call("endpoints.remove", json::write(bj::object{{"project_id", p}, {"service_id", s}, {"idx", i}}));
      return Error::wrapping(
          fmt::format("{} — the added endpoint was rolled back, nothing was left behind", failure.what()), failure);
    }
  } catch (const std::exception&) {
  }
  // Reached when the endpoint is not found, has another provider, or when reading or removing
  // fails.
  return Error::wrapping(
      fmt::format("{} — could not roll back the pending endpoint on {}/{}; check list_services", failure.what(), p, s),
      failure);
}

}  // namespace

std::string normalizeProtocol(const std::string& protocol) {
  if (protocol.empty()) return "http";
  if (protocol == "http" || protocol == "tcp") return protocol;
  throw errorf("invalid protocol {} (use http or tcp)", goQuote(protocol));
}

std::string targetHost(const std::string& host) {
  std::string h(trimSpace(host));
  if (h.empty()) return "localhost";
  const std::string probe = "http://" + h + ":1/";
  auto u = boost::urls::parse_uri(probe);
  if (u && !u->has_userinfo() && u->encoded_authority() == h + ":1" && u->encoded_path() == "/" && !u->has_query() &&
      !u->has_fragment())
    return h;
  throw errorf("host must be a bare hostname or IP, e.g. myapp.test or 127.0.0.1, got {}", goQuote(h));
}

// Throws at the first bad rule, so no partial list is ever sent. The name is trimmed, the value is
// kept as given, and an empty mode becomes set.
bj::array headerRules(const std::vector<HeaderArg>& rules) {
  bj::array out;
  for (auto& r : rules) {
    const std::string& rawName = r.name;
    const std::string& value = r.value;
    std::string mode = r.mode;
    const auto& enabled = r.enabled;
    std::string name(trimSpace(rawName));
    if (name.empty() || !configstore::validHeaderName(name))
      throw errorf("invalid header name {}", goQuote(rawName));
    // A line break would end the header and let the rest of the value pass as another one.
    if (value.find_first_of("\r\n") != std::string::npos)
      throw errorf("header {}: the value must be a single line", name);
    if (mode.empty()) mode = "set";
    if (mode != "set" && mode != "append" && mode != "remove")
      throw errorf("header {}: mode must be set, append, or remove", name);
    bj::object rule{{"name", name}, {"value", value}, {"mode", mode}};
    if (enabled) rule["enabled"] = *enabled;
    out.emplace_back(std::move(rule));
  }
  return out;
}

// Turns " My App_v2!" into my-app-v2: letters are lowered, separators become hyphens, other
// characters are dropped. The result is empty if no letter or digit remains.
std::string slugify(std::string_view name) {
  std::string lower = toLower(trimSpace(name));
  std::string out;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(c);
    else if (c == ' ' || c == '-' || c == '.' || c == '_') {
      // Joins a run of separators into one hyphen, so "a . b" gives a-b.
      if (out.empty() || out.back() != '-') out.push_back('-');
    }
  }
  // The cut comes before the trimming, so a hyphen left at the end by the cut is removed as well.
  if (out.size() > 30) out.resize(30);
  auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// A missing port reads as 0 and fails the range check. The name serves as project name and service
// key, while the project ID adds a random suffix, so equal names can get different IDs.
std::string createPublicURL(Bridge& bridge, const std::string& args, bool) {
  struct Args {
    std::int64_t port;
    std::string name, protocol, host;
    std::vector<HeaderArg> headers;
  };
  auto a = readArguments(args, [](const bj::object& o) {
    return Args{readInt(o, "port").value_or(0), readString(o, "name").value_or(""),
                readString(o, "protocol").value_or(""), readString(o, "host").value_or(""),
                readHeaderList(member(o, "headers"))};
  });
  if (a.port < 1 || a.port > 65535) throw Error("port must be between 1 and 65535");
  auto protocol = normalizeProtocol(a.protocol);
  auto host = targetHost(a.host);
  auto rules = headerRules(a.headers);
  if (!rules.empty() && protocol == "tcp") throw Error("headers apply to http tunnels only");
  auto caller = bridge.client();

  std::string name = slugify(a.name);
  if (name.empty()) {
    auto [adjective, noun] = createRandomness().words();
    name = adjective + "-" + noun;
  }
  std::string projectID = name + "-" + createRandomness().suffix();
  std::string target = fmt::format("{}://{}:{}", protocol, host, a.port);

  bj::object endpoint{{"provider", "wendrift"}, {"protocol", protocol}, {"url", ""}};
  if (!rules.empty()) endpoint["headers"] = std::move(rules);
  bj::object service{{"target", target}, {"endpoints", bj::array{std::move(endpoint)}}};
  bj::object project{{"name", name}, {"services", bj::object{{name, std::move(service)}}}};
  // A daemon that was started without its saved projects would not serve
  // the new one either.
  caller->call("projects.start-all", std::nullopt);
  // Failures up to and including this call are passed on without a rollback; only a failed wait
  // removes the project.
  caller->call("projects.add", json::write(bj::object{{"id", projectID}, {"project", std::move(project)}}));

  Minted minted;
  try {
    // Index 0, because the new service has just the one endpoint.
    minted = waitForMintedURL(*caller, projectID, name, 0);
  } catch (const std::exception& e) {
    throw rollbackCreate(*caller, projectID, e);
  }
  return json::write(json::sorted(
      {{"service", projectID + "/" + name}, {"state", minted.state}, {"target", target}, {"url", minted.url}}));
}

std::string addPublicURL(Bridge& bridge, const std::string& args, bool) {
  auto handle = readArguments(args, [](const bj::object& o) { return readString(o, "service").value_or(""); });
  // Splits at the first slash: shop-a1/web gives project shop-a1 and service web. An empty part on
  // either side is refused.
  auto slash = handle.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == handle.size())
    throw Error("service must be a <project>/<service> handle from list_services");
  std::string p = handle.substr(0, slash), s = handle.substr(slash + 1);
  auto caller = bridge.client();
  auto projects = fetchConfig(*caller);
  auto project = projects.find(p);
  if (project == projects.end())
    throw errorf("no project {} — run list_services to see current handles", goQuote(p));
  auto service = project->second.find(s);
  if (service == project->second.end())
    throw errorf("no service {} in project {} — run list_services to see current handles", goQuote(s),
                 goQuote(p));
  const auto& target = service->second.target;
  std::string protocol = target.rfind("tcp://", 0) == 0 ? "tcp" : "http";
  // Taken before the add: with two endpoints present, the new one is expected at index 2. The wait
  // and the rollback both rely on it being appended there.
  auto idx = static_cast<std::int64_t>(service->second.endpoints.size());
  bj::object endpoint{{"provider", "wendrift"}, {"protocol", protocol}, {"url", ""}};
  caller->call("endpoints.add",
               json::write(bj::object{{"project_id", p}, {"service_id", s}, {"endpoint", std::move(endpoint)}}));
  Minted minted;
  try {
    minted = waitForMintedURL(*caller, p, s, idx);
  } catch (const std::exception& e) {
    throw rollbackAdd(*caller, p, s, idx, e);
  }
  return json::write(
      json::sorted({{"service", handle}, {"state", minted.state}, {"target", target}, {"url", minted.url}}));
}

std::string setPublicURLHeaders(Bridge& bridge, const std::string& args, bool) {
  struct Args {
    std::string url;
    // Keeps a missing or null list, which is an error, apart from [], which clears the rules.
    std::optional<std::vector<HeaderArg>> headers;
  };
  auto a = readArguments(args, [](const bj::object& o) {
    Args r{readString(o, "url").value_or(""), std::nullopt};
    auto* h = member(o, "headers");
    if (h && !h->is_null()) r.headers = readHeaderList(h);
    return r;
  });
  if (a.url.empty()) throw Error("url is required");
  if (!a.headers) throw Error("headers is required (pass [] to clear the rules)");
  auto rules = headerRules(*a.headers);
  auto caller = bridge.client();
  auto entry = resolvePublicURL(*caller, a.url);
  // The protocol is known only once the URL has been resolved, so this check cannot come with the
  // argument checks.
  if (entry.protocol == "tcp") throw errorf("{} is a TCP tunnel; header rules apply to http tunnels only", entry.url);
  // rules is copied here, not moved, because the answer below is built from it.
  caller->call("endpoints.set-headers", json::write(bj::object{{"project_id", entry.projectID},
                                                               {"service_id", entry.serviceID},
                                                               {"idx", entry.endpointIdx},
                                                               {"headers", rules}}));
  // Shows the rules as sent, with names trimmed and modes filled in; they are not read back from
  // the daemon.
  bj::array shown;
  for (auto& r : rules) shown.emplace_back(json::sorted(r.as_object()));
  return json::write(json::sorted({{"headers", std::move(shown)}, {"url", entry.url}}));
}

}  // namespace wendrift::mcp
