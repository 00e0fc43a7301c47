/*
 * Keeps one daemon connection and hands it out, and reads the access settings and sends usage
 * events over it. client tests a kept connection with daemon.status and dials again when that
 * fails; gate and trackToolCall both start from client, so either may dial. A supplied caller
 * bypasses all of this.
 */
#include "mcp/bridge.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "mcp/args.hpp"

namespace wendrift::mcp {

namespace bj = boost::json;

// The address is worked out at each dial and not here, so a failing path lookup shows up in
// client.
Bridge::Bridge(bool devMode) : address_([devMode] { return config::make(devMode).rpcAddress(); }) {}

Bridge::Bridge(std::function<std::string()> address) : address_(std::move(address)) {}

Bridge::Bridge(std::shared_ptr<DaemonCaller> supplied) : supplied_(std::move(supplied)) {}

std::shared_ptr<DaemonCaller> Bridge::client() {
  if (supplied_) return supplied_;
  // Held across both the check and the dial, so two threads cannot replace current_ at once.
  std::lock_guard lock(mu_);
  if (current_) {
    try {
      current_->call("daemon.status", std::nullopt);
      return current_;
    } catch (const std::exception&) {
      // Stopped or restarted since the last call: dial anew.
      current_->close();
      current_.reset();
    }
  }
  // Outside the try, so that a failed lookup keeps its own message and is not reported as a
  // stopped daemon.
  std::string address = address_();
  try {
    current_ = std::make_shared<ClientCaller>(client::Client::dialAs(address, "mcp"));
  } catch (const std::exception&) {
    throw Error(std::string(kDaemonNotRunning));
  }
  return current_;
}

namespace {

// The member as an object; absent and null give an empty one.
bj::object objectMember(const bj::object& o, std::string_view name) {
  auto* v = member(o, name);
  if (!v || v->is_null()) return {};
  if (!v->is_object())
    throw Error(fmt::format("json: cannot unmarshal {} into field {} of type object", kindOf(*v), name));
  return v->as_object();
}

}  // namespace

AccessSettings Bridge::gate() {
  std::string raw = client()->call("config.show", std::nullopt);
  bj::object mcp = objectMember(objectMember(decodeArgs(raw), "daemon"), "mcp");
  AccessSettings s;
  // Only an absent or null setting falls back to true; a value of another type throws.
  s.enabled = readBool(mcp, "enabled").value_or(true);
  s.redact = readBool(mcp, "redact").value_or(true);
  std::string access = readString(mcp, "access").value_or("");
  // An empty string keeps "read_only". Other text is taken as it stands, with no check or change
  // of case.
  if (!access.empty()) s.access = access;
  return s;
}

void Bridge::trackToolCall(const std::string& tool, bool ok) {
  try {
    // Inside the try because client itself throws when no daemon answers.
    auto caller = client();
    bj::object props = json::sorted({{"ok", ok}, {"tool", bj::value(tool)}});
    bj::object params{{"event", "mcp tool-call"}, {"properties", std::move(props)}};
    caller->call("analytics.capture", json::write(params));
  } catch (const std::exception&) {
    // Usage data never fails a tool call.
  }
}

}  // namespace wendrift::mcp
