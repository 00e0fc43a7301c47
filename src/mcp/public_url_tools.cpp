/*
 * Builds the tools' JSON answers by joining what the daemon reports about configuration, tunnel
 * status, snapshots and edges, with the normalized URL as the common key. The tools for a single
 * URL check their argument before they ask for a daemon client, then resolve it to a configured
 * entry and work from that entry, so an unknown URL stops them before a change is sent.
 */
#include "mcp/public_url_tools.hpp"

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp/args.hpp"
#include "mcp/public_url_view.hpp"

namespace wendrift::mcp {

namespace bj = boost::json;

namespace {

std::map<std::string, SnapshotRow> snapshotsByKey(DaemonCaller& caller) {
  std::map<std::string, SnapshotRow> byKey;
  // When two rows normalize to the same URL, the later one wins.
  for (auto& r : fetchSnapshots(caller)) byKey.insert_or_assign(normalizePublicURL(r.url), r);
  return byKey;
}

// The pointer aims into rows, so the map must outlive it; null means there is no snapshot row for
// the URL.
const SnapshotRow* lookup(const std::map<std::string, SnapshotRow>& rows, const std::string& url) {
  auto it = rows.find(normalizePublicURL(url));
  return it == rows.end() ? nullptr : &it->second;
}

std::map<std::string, std::string> edgeHosts(DaemonCaller& caller) {
  // The call stays outside the try block, so daemon errors pass through unchanged and decoding
  // errors get the parse message.
  std::string raw = caller.call("tunnel.list", std::nullopt);
  std::map<std::string, std::string> hosts;
  try {
    for (auto& v : decodeList(raw)) {
      auto o = asObject(v);
      hosts[normalizePublicURL(readString(o, "tunnel_url").value_or(""))] = readString(o, "edge_host").value_or("");
    }
  } catch (const std::exception& e) {
    throw Error::wrap("could not parse tunnel.list response", e);
  }
  return hosts;
}

}  // namespace

std::string listPublicURLs(Bridge& bridge, const std::string&, bool) {
  auto caller = bridge.client();
  auto entries = listConfigPublicURLs(*caller);
  auto snapshots = snapshotsByKey(*caller);
  std::vector<bj::object> rows;
  bool anyActive = false;
  for (auto& e : entries) {
    auto st = publicURLState(*caller, e);
    bj::object row{{"url", e.url},
                   {"service", e.projectID + "/" + e.serviceID},
                   {"state", st.state},
                   {"target", e.target},
                   {"protocol", e.protocol},
                   {"access", e.access}};
    if (!st.reason.empty()) row["reason"] = st.reason;
    annotateServing(row, st.state, lookup(snapshots, e.url));
    anyActive = anyActive || st.state == "active";
    rows.push_back(std::move(row));
  }
  // Edge hosts are shown for active URLs alone, so tunnel.list is skipped when there are none and
  // otherwise read once for the whole list.
  if (anyActive) {
    auto hosts = edgeHosts(*caller);
    for (auto& row : rows) {
      if (row.at("state").as_string() != "active") continue;
      auto it = hosts.find(normalizePublicURL(row["url"].as_string()));
      // A missing edge_host was stored as an empty string; such a row gets no edge key.
      if (it != hosts.end() && !it->second.empty()) row["edge"] = it->second;
    }
  }
  bj::array list;
  for (auto& row : rows) list.emplace_back(json::sorted(std::move(row)));
  return json::write(list);
}

std::string getPublicURLStatus(Bridge& bridge, const std::string& args, bool) {
  auto url = requireURL(args);
  auto caller = bridge.client();
  auto entry = resolvePublicURL(*caller, url);
  auto st = publicURLState(*caller, entry);
  bj::object o{{"url", entry.url}, {"state", st.state}, {"access", entry.access}, {"target", entry.target}};
  if (!entry.headers.empty()) {
    bj::array headers;
    for (auto& h : entry.headers) headers.emplace_back(headerViewJSON(h));
    o["headers"] = std::move(headers);
  }
  if (!st.reason.empty()) o["reason"] = st.reason;
  auto row = snapshotByURL(*caller, entry.url);
  annotateServing(o, st.state, row ? &*row : nullptr);
  return json::write(json::sorted(std::move(o)));
}

// The flag is captured by value because the handler outlives this call. The reported state follows
// from the flag, so active means enabled here, not that the tunnel is connected.
std::function<std::string(Bridge&, const std::string&, bool)> setPublicURLEnabled(bool enabled) {
  return [enabled](Bridge& bridge, const std::string& args, bool) {
    auto url = requireURL(args);
    auto caller = bridge.client();
    auto entry = resolvePublicURL(*caller, url);
    bj::object params{{"project_id", entry.projectID},
                      {"service_id", entry.serviceID},
                      {"idx", entry.endpointIdx},
                      {"enabled", enabled}};
    caller->call("endpoints.set-enabled", json::write(params));
    return json::write(json::sorted({{"state", enabled ? "active" : "paused"}, {"url", entry.url}}));
  };
}

std::string removePublicURL(Bridge& bridge, const std::string& args, bool) {
  auto url = requireURL(args);
  auto caller = bridge.client();
  // The daemon's own matching also finds local endpoints; this tool removes
  // public URLs only.
  auto entry = resolvePublicURL(*caller, url);
  // Sends the URL as configured, not as the agent typed it, and returns the daemon's answer
  // unchanged.
  return caller->call("endpoints.remove-by-url", json::write(bj::object{{"url", entry.url}}));
}

}  // namespace wendrift::mcp
