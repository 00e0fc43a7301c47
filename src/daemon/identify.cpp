/*
 * Answers the identify request: it checks the client name in the params and stores the parsed
 * surface on the connection carried by the context.
 */
#include "daemon/identify.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/params.hpp"
#include "base/strings.hpp"
#include "daemon/client_conn.hpp"
#include "surface/surface.hpp"

namespace wendrift::daemon {

modules::Task<modules::RpcResult> handleIdentify(const Context& ctx, const std::string&, const std::string& params) {
  std::string client;
  try {
    auto p = params::decodeObject(params);
    client = params::optionalString(p, "client").value_or("");
  } catch (const std::exception& e) {
    modules::throwInvalidParams(e);
  }
  auto s = surface::parse(client);
  if (!s) throw errorf("Unknown client {} (want app, cli, or mcp)", goQuote(client));
  auto conn = connFromContext(ctx);
  if (!conn) throw Error("no connection in context");
  // Lines of one connection are served in order, so the next request already runs under this
  // surface.
  conn->setSurface(*s);
  co_return boost::json::value(json::sorted({{"status", "ok"}}));
}

}  // namespace wendrift::daemon
