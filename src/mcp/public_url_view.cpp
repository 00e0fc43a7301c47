/*
 * Reads the daemon's JSON answers into plain records about public URLs and turns some of those
 * records back into JSON objects. Configuration flows from fetchConfig through
 * listConfigPublicURLs, which flattens projects, services and endpoints into one list, to
 * resolvePublicURL, which picks the entry whose normalized URL matches the argument. That entry
 * carries the project, service and endpoint index with which publicURLState asks for the tunnel
 * status. Snapshots take a parallel path and are matched by the same normalized key.
 */
#include "mcp/public_url_view.hpp"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "mcp/args.hpp"

namespace wendrift::mcp {

namespace bj = boost::json;

namespace {

HeaderView readHeader(const bj::value& v) {
  auto o = asObject(v);
  return HeaderView{readString(o, "name").value_or(""), readString(o, "value").value_or(""),
                    readString(o, "mode").value_or(""), readBool(o, "enabled").value_or(false)};
}

// Leaves enabled unset when the member is missing, so that listConfigPublicURLs can default it to
// true. A header's missing flag, by contrast, becomes false at once.
CfgEndpoint readEndpoint(const bj::value& v) {
  auto o = asObject(v);
  CfgEndpoint e;
  e.provider = readString(o, "provider").value_or("");
  e.url = readString(o, "url").value_or("");
  e.protocol = readString(o, "protocol").value_or("");
  e.enabled = readBool(o, "enabled");
  // A null policy counts as absent. An empty policy object still sets hasPolicy, and accessMode
  // then falls through to "none".
  if (auto* p = member(o, "policy"); p && !p->is_null()) {
    auto policy = asObject(*p);
    e.hasPolicy = true;
    e.policyRef = readString(policy, "ref").value_or("");
    if (auto* in = member(policy, "inline"); in && !in->is_null()) {
      auto body = asObject(*in);
      if (auto* a = member(body, "access"); a && !a->is_null()) {
        auto access = asObject(*a);
        e.hasInlineAccess = true;
        e.who = readString(access, "who").value_or("");
        e.password = readString(access, "password").value_or("");
      }
    }
  }
  if (auto* hs = member(o, "headers"); hs && !hs->is_null()) {
    // Absent and null leave the list empty, while another kind of value throws and reaches the
    // caller of fetchConfig wrapped in its parse message.
    if (!hs->is_array()) throw errorf("json: cannot unmarshal {} into field headers", kindOf(*hs));
    for (auto& h : hs->as_array()) e.headers.push_back(readHeader(h));
  }
  return e;
}

CfgService readService(const bj::value& v) {
  auto o = asObject(v);
  CfgService s;
  s.target = readString(o, "target").value_or("");
  if (auto* eps = member(o, "endpoints"); eps && !eps->is_null()) {
    if (!eps->is_array()) throw errorf("json: cannot unmarshal {} into field endpoints", kindOf(*eps));
    for (auto& e : eps->as_array()) s.endpoints.push_back(readEndpoint(e));
  }
  return s;
}

// A reference outranks an inline policy: with ref "team-a" and who "link" the result is "team-a".
// Without a reference, who counts only when it is "link" or "password".
std::string accessMode(const CfgEndpoint& e) {
  if (!e.hasPolicy) return "none";
  if (!e.policyRef.empty()) return e.policyRef;
  if (e.hasInlineAccess && (e.who == "link" || e.who == "password")) return e.who;
  return "none";
}

SnapshotRow readSnapshotRow(const bj::value& v) {
  auto o = asObject(v);
  SnapshotRow r;
  r.url = readString(o, "url").value_or("");
  r.service = readString(o, "service").value_or("");
  r.mode = readString(o, "mode").value_or("");
  r.source = readString(o, "source").value_or("");
  r.publishedAt = readString(o, "published_at").value_or("");
  r.serving = readString(o, "serving").value_or("");
  r.stale = readBool(o, "stale").value_or(false);
  r.building = readBool(o, "building").value_or(false);
  return r;
}

}  // namespace

std::string normalizePublicURL(std::string_view url) {
  std::string s = toLower(trimSpace(url));
  if (s.rfind("https://", 0) == 0) s.erase(0, 8);
  if (s.rfind("http://", 0) == 0) s.erase(0, 7);
  if (auto slash = s.find('/'); slash != std::string::npos) s.resize(slash);
  return s;
}

CfgProjects fetchConfig(DaemonCaller& caller) {
  // Made outside the try block, so a failed call keeps its own message and only decoding errors
  // get the parse prefix.
  std::string raw = caller.call("config.show", std::nullopt);
  try {
    auto root = decodeArgs(raw);
    CfgProjects projects;
    auto* ps = member(root, "projects");
    if (!ps || ps->is_null()) return projects;
    for (auto& p : asObject(*ps)) {
      // Indexing creates the project's entry before its content is checked, so a project without
      // services stays in the result with an empty map.
      auto& services = projects[std::string(p.key())];
      auto entry = asObject(p.value());
      auto* project = member(entry, "project");
      if (!project || project->is_null()) continue;
      auto projectObject = asObject(*project);
      auto* ss = member(projectObject, "services");
      if (!ss || ss->is_null()) continue;
      for (auto& s : asObject(*ss)) services[std::string(s.key())] = readService(s.value());
    }
    return projects;
  } catch (const std::exception& e) {
    throw Error::wrap("could not parse config.show response", e);
  }
}

std::vector<CfgPublicURL> listConfigPublicURLs(DaemonCaller& caller) {
  std::vector<CfgPublicURL> out;
  for (auto& [projectID, services] : fetchConfig(caller))
    for (auto& [serviceID, service] : services)
      for (std::size_t i = 0; i < service.endpoints.size(); ++i) {
        // The index counts skipped endpoints too: if a foreign provider stands at 0 and ours at 1,
        // the entry gets 1. publicURLState sends this number as endpoint_idx, so it must stay the
        // position in the configured list.
        auto& e = service.endpoints[i];
        if (e.provider != "wendrift" || e.url.empty()) continue;
        out.push_back(CfgPublicURL{e.url, projectID, serviceID, static_cast<std::int64_t>(i),
                                   e.enabled.value_or(true), e.protocol.empty() ? "http" : e.protocol,
                                   service.target, accessMode(e), e.hasInlineAccess ? e.password : "",
                                   e.headers});
      }
  // Equal URLs keep the order of project key, service key and endpoint index, because the maps
  // iterate in key order and the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.url < b.url; });
  return out;
}

CfgPublicURL resolvePublicURL(DaemonCaller& caller, const std::string& url) {
  auto key = normalizePublicURL(url);
  for (auto& entry : listConfigPublicURLs(caller))
    if (normalizePublicURL(entry.url) == key) return entry;
  throw errorf("no public URL matching {} — run list_public_urls to see current URLs", goQuote(url));
}

URLState publicURLState(DaemonCaller& caller, const CfgPublicURL& entry) {
  // A paused entry is answered from the configuration alone, without a status call.
  if (!entry.enabled) return {"paused", ""};
  bj::object params{{"project_id", entry.projectID}, {"service_id", entry.serviceID},
                    {"endpoint_idx", entry.endpointIdx}};
  std::string raw = caller.call("tunnel.status", json::write(params));
  std::string status, error, errorCode;
  bool fatal = false;
  try {
    auto o = decodeArgs(raw);
    status = readString(o, "status").value_or("");
    error = readString(o, "error").value_or("");
    errorCode = readString(o, "error_code").value_or("");
    fatal = readBool(o, "fatal").value_or(false);
  } catch (const std::exception& e) {
    throw Error::wrap("could not parse tunnel.status response", e);
  }
  // Tested before the status words, so an error text or the fatal flag outranks even "connected".
  // The error code serves as the reason only when there is no text.
  if (fatal || status == "error" || !error.empty()) return {"error", error.empty() ? errorCode : error};
  if (status == "connected") return {"active", ""};
  if (status == "connecting" || status == "issuing_cert" || status == "publishing") return {"starting", ""};
  return {"inactive", ""};
}

// The rows are built inside the try block, so one row that throws discards the whole list instead
// of returning part of it.
std::vector<SnapshotRow> fetchSnapshots(DaemonCaller& caller) {
  try {
    std::vector<SnapshotRow> rows;
    for (auto& v : decodeList(caller.call("tunnel.snapshot.list", std::nullopt))) rows.push_back(readSnapshotRow(v));
    return rows;
  } catch (const std::exception&) {
    return {};
  }
}

// An empty result means either that no row matches or that the list could not be fetched.
std::optional<SnapshotRow> snapshotByURL(DaemonCaller& caller, const std::string& url) {
  auto key = normalizePublicURL(url);
  for (auto& r : fetchSnapshots(caller))
    if (normalizePublicURL(r.url) == key) return r;
  return std::nullopt;
}

bj::object headerViewJSON(const HeaderView& h) {
  bj::object o{{"name", h.name}, {"value", h.value}};
  // Added between value and enabled because Boost.JSON objects keep insertion order.
  if (!h.mode.empty()) o["mode"] = h.mode;
  o["enabled"] = h.enabled;
  return o;
}

bj::object snapshotRowJSON(const SnapshotRow& r) {
  return json::sorted({{"url", r.url},
                       {"service", r.service},
                       {"mode", r.mode},
                       {"source", r.source},
                       {"published_at", r.publishedAt},
                       {"serving", r.serving},
                       {"stale", r.stale},
                       {"building", r.building}});
}

// The state matters only without a row: "active" then gives "live" and any other state "none".
// With a row, its own serving value is used whatever the state.
void annotateServing(bj::object& result, const std::string& state, const SnapshotRow* row) {
  if (!row) {
    result["serving"] = state == "active" ? "live" : "none";
    return;
  }
  result["serving"] = row->serving;
  result["snapshot"] =
      json::sorted({{"published_at", row->publishedAt}, {"source", row->source}, {"stale", row->stale}});
}

std::string requireURL(const std::string& args) {
  // A missing url member becomes an empty string here, so both cases end in the same error.
  auto url = readArguments(args, [](const bj::object& o) { return readString(o, "url").value_or(""); });
  if (url.empty()) throw Error("url is required");
  return url;
}

}  // namespace wendrift::mcp
