#include "modules/tunnel/backoff/local_target.hpp"

#include <boost/url/parse.hpp>

#include "base/strings.hpp"

namespace wendrift::tunnel {

std::string parseLocalTarget(std::string_view target) {
  auto u = boost::urls::parse_uri(target);
  if (!u) return std::string(target);
  std::string host = u->host();
  std::string port = u->has_port() && !u->port().empty() ? std::string(u->port())
                     : toLower(u->scheme()) == "https"   ? "443"
                                                         : "80";
  return host + ":" + port;
}

}  // namespace wendrift::tunnel
