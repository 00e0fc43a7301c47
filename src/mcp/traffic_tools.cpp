/*
 * Answers the agent's read tools by calling the daemon through the bridge and reshaping its JSON
 * into text. The daemon returns raw lists; joining requests with responses, filtering and limiting
 * them happen on this side. Arguments are treated in two ways: listTraffic ignores what it cannot
 * read, while getExchange refuses it before any call is made. Daemon calls stay outside the
 * parsing try blocks, so an RPC failure reaches the agent with its own text.
 */
#include "mcp/traffic_tools.hpp"

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "inspectorexport/join.hpp"
#include "mcp/args.hpp"
#include "models/captured.hpp"

namespace wendrift::mcp {

namespace bj = boost::json;

namespace {

// Converts all or nothing: one element that does not fit T fails the whole list, and the error
// names the daemon method whose answer was unreadable.
template <typename T>
std::vector<T> readList(const std::string& raw, const char* method) {
  try {
    auto list = decodeList(raw);
    std::vector<T> out;
    out.reserve(list.size());
    for (auto& item : list) out.push_back(bj::value_to<T>(item));
    return out;
  } catch (const std::exception& e) {
    throw Error::wrap(std::string("could not parse ") + method + " response", e);
  }
}

// A member that does not read keeps the default; the rest still apply.
template <typename T, typename Read>
void keepOnError(T& field, Read read) {
  try {
    if (auto v = read()) field = *v;
  } catch (const std::exception&) {
  }
}

// Bad arguments do not fail the call. Text that does not decode gives the plain default filter,
// and each member is then read on its own, so {"status":5,"last":2} drops the status but still
// limits to 2.
inspectorexport::Filter trafficFilter(const std::string& args) {
  inspectorexport::Filter f;
  // Set before the early returns so that they carry the limit too. An explicit 0 or negative value
  // lifts it.
  f.last = 20;
  if (args.empty()) return f;
  bj::object o;
  try {
    o = decodeArgs(args);
  } catch (const std::exception&) {
    return f;
  }
  keepOnError(f.last, [&]() -> std::optional<int> {
    auto v = readInt(o, "last");
    // Checked before the narrowing cast: 4294967297 would otherwise become 1. Out of range counts
    // as not given, so the limit stays 20.
    if (v && (*v > INT32_MAX || *v < INT32_MIN)) return std::nullopt;
    return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
  });
  keepOnError(f.host, [&] { return readString(o, "host"); });
  keepOnError(f.project, [&] { return readString(o, "project"); });
  keepOnError(f.method, [&] { return readString(o, "method"); });
  keepOnError(f.status, [&] { return readString(o, "status"); });
  return f;
}

}  // namespace

std::string getStatus(Bridge& bridge, const std::string&, bool) {
  return bridge.client()->call("request-inspector.status", std::nullopt);
}

// The daemon's answer is dropped; a failed call throws before the fixed sentence is returned.
std::string enableCapture(Bridge& bridge, const std::string&, bool) {
  bridge.client()->call("request-inspector.enable", std::nullopt);
  return "Traffic capture enabled.";
}

std::string listTraffic(Bridge& bridge, const std::string& args, bool) {
  auto filter = trafficFilter(args);
  auto caller = bridge.client();
  std::string rawRequests = caller->call("request-inspector.get-requests", std::nullopt);
  std::string rawResponses = caller->call("request-inspector.get-responses", std::nullopt);
  // Both answers are fetched before either is parsed, so a failing second call is reported ahead
  // of an unreadable first list.
  auto requests = readList<models::CapturedRequest>(rawRequests, "get-requests");
  auto responses = readList<models::CapturedResponse>(rawResponses, "get-responses");
  bj::array rows;
  for (auto& s : inspectorexport::joinExchanges(requests, responses, filter)) rows.push_back(bj::value_from(s));
  return *json::indent(json::write(rows), "", "  ");
}

std::string getExchange(Bridge& bridge, const std::string& args, bool redact) {
  struct Args {
    std::string id, format;
    std::optional<bool> includeResponse;
  };
  // An absent id becomes "" and is refused together with an empty one. include_response stays
  // optional so that an explicit false can be told from no value, which means true.
  auto [id, format, includeResponse] = readArguments(args, [](const bj::object& o) {
    return Args{readString(o, "id").value_or(""), readString(o, "format").value_or(""),
                readBool(o, "include_response")};
  });
  if (id.empty()) throw Error("id is required");
  // The format name is not checked here; an unknown one goes to the daemon, whose error is passed
  // on.
  if (format.empty()) format = "markdown";
  auto caller = bridge.client();
  // redact comes from the caller of the handler, not from the agent's arguments, so an agent
  // cannot switch it off by sending a member of that name.
  bj::object params = json::sorted({{"format", bj::value(format)},
                                    {"id", bj::value(id)},
                                    {"include_response", includeResponse.value_or(true)},
                                    {"redact", redact}});
  std::string raw = caller->call("request-inspector.export", json::write(params));
  auto result = decodeArgs(raw);
  return readString(result, "content").value_or("");
}

std::string listServices(Bridge& bridge, const std::string&, bool) {
  std::string raw = bridge.client()->call("services.list", std::nullopt);
  bj::array rows;
  try {
    for (auto& item : decodeList(raw)) {
      bj::object o = asObject(item);
      std::string name = readString(o, "name").value_or("");
      bj::object row{{"endpoints", readInt(o, "endpoints").value_or(0)}};
      // A service without a name gets no "name" member at all, while the other members are written
      // even when empty or 0.
      if (!name.empty()) row["name"] = name;
      // Project "shop" and service "web" give "shop/web".
      row["service"] = readString(o, "project_id").value_or("") + "/" + readString(o, "service_id").value_or("");
      row["target"] = readString(o, "target").value_or("");
      rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    throw Error::wrap("could not parse services.list response", e);
  }
  return json::write(rows);
}

}  // namespace wendrift::mcp
