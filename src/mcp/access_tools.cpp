/*
 * Turns three agent tool calls into daemon requests: two change the access policy of a URL and one
 * reports it. Each takes its arguments apart before it asks the bridge for a connection, so a bad
 * argument fails without any daemon traffic. Daemon failures are not caught here and reach the
 * caller as exceptions.
 */
#include "mcp/access_tools.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp/args.hpp"
#include "mcp/public_url_view.hpp"
#include "namegen/secrets.hpp"

namespace wendrift::mcp {

namespace bj = boost::json;

std::string setPassword(Bridge& bridge, const std::string& args, bool) {
  auto [url, password] = readArguments(args, [](const bj::object& o) {
    return std::pair{readString(o, "url").value_or(""), readString(o, "password").value_or("")};
  });
  if (url.empty()) throw Error("url is required");
  auto caller = bridge.client();
  // An absent, null or empty password all arrive as "", so each of them gets a generated one. The
  // reply below is then the place where the user learns it.
  if (password.empty()) password = namegen::password();
  bj::object access{{"who", "password"}, {"password", password}};
  bj::object params{{"url", url}, {"policy", bj::object{{"inline", bj::object{{"access", std::move(access)}}}}}};
  caller->call("tunnel.policy.set", json::write(params));
  return fmt::format(
      "Password-protected {}.\nPassword: {}\nShare this with whoever should have access. It stays readable via "
      "get_access_status.",
      url, password);
}

std::string clearAccess(Bridge& bridge, const std::string& args, bool) {
  auto url = requireURL(args);
  auto caller = bridge.client();
  caller->call("tunnel.policy.clear", json::write(bj::object{{"url", url}}));
  return fmt::format("Removed protection from {}. It is public again.", url);
}

std::string getAccessStatus(Bridge& bridge, const std::string& args, bool redact) {
  auto url = requireURL(args);
  auto caller = bridge.client();
  auto entry = resolvePublicURL(*caller, url);
  // Members go in by name order: access, password, url. The password member is left out when there
  // is none, so its presence alone tells that one is set.
  bj::object o{{"access", entry.access}};
  // The user's redaction setting covers secrets shown to the agent.
  if (!entry.accessPassword.empty()) o["password"] = redact ? "***" : entry.accessPassword;
  o["url"] = entry.url;
  return json::write(o);
}

}  // namespace wendrift::mcp
