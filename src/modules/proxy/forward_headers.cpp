#include "modules/proxy/forward_headers.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/container/small_vector.hpp>

#include "configstore/header_template.hpp"
#include "forwarding/header_rules.hpp"

namespace wendrift::modules::proxy {

namespace http = boost::beast::http;
using boost::beast::iequals;

namespace {

bool listsToken(const http::fields& f, http::field name, std::string_view token) {
  auto range = f.equal_range(name);
  for (auto it = range.first; it != range.second; ++it)
    for (auto t : http::token_list(it->value()))
      if (iequals(t, token)) return true;
  return false;
}

std::string hostOnly(std::string_view peer) {
  auto colon = peer.rfind(':');
  if (colon != std::string_view::npos) peer = peer.substr(0, colon);
  if (peer.size() >= 2 && peer.front() == '[' && peer.back() == ']') peer = peer.substr(1, peer.size() - 2);
  return std::string(peer);
}

}  // namespace

std::string upgradeType(const http::fields& f) {
  if (!listsToken(f, http::field::connection, "upgrade")) return "";
  return std::string(f[http::field::upgrade]);
}

void removeHopByHop(http::fields& f) {
  // The names point into the Connection fields' values, which stay in place
  // while other fields go; Connection itself goes last, with the fixed list.
  boost::container::small_vector<boost::beast::string_view, 4> named;
  auto range = f.equal_range(http::field::connection);
  for (auto it = range.first; it != range.second; ++it)
    for (auto t : http::token_list(it->value()))
      if (!iequals(t, "connection")) named.push_back(t);
  for (auto n : named) f.erase(n);
  forwarding::eraseFields(f, forwarding::kRequestHopByHop);
}

void buildOutgoing(http::request_header<>& out, const http::request_header<>& in, const Route& route,
                   Scheme scheme, const std::string& port, const std::string& peer, bool chunked,
                   std::optional<std::uint64_t> contentLength) {
  out.method_string(in.method_string());
  out.target(in.target());
  out.version(11);
  for (const auto& f : in) out.insert(f.name(), f.name_string(), f.value());
  std::string clientHost(in[http::field::host]);
  out.set("X-Forwarded-Host", clientHost);
  out.set("X-Forwarded-Proto", schemeName(scheme));
  out.set("X-Forwarded-Port", port);

  forwarding::FieldsTarget target(out);
  if (!route.headers.empty()) {
    configstore::HeaderVariables vars{{std::string(configstore::kVarTargetHost), route.targetHost},
                                      {std::string(configstore::kVarOriginalHost), clientHost}};
    configstore::applyHeaders(route.headers, vars, target);
  }

  std::string upType = upgradeType(out);
  bool teTrailers = listsToken(out, http::field::te, "trailers");
  removeHopByHop(out);
  if (teTrailers) out.set(http::field::te, "trailers");
  if (!upType.empty()) {
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, upType);
  }

  // A rule that removed X-Forwarded-For keeps it out.
  if (!target.forwardedForRemoved()) {
    std::string prior;
    auto range = out.equal_range("X-Forwarded-For");
    for (auto it = range.first; it != range.second; ++it) {
      if (!prior.empty()) prior += ", ";
      prior += std::string(it->value());
    }
    std::string ip = hostOnly(peer);
    out.set("X-Forwarded-For", prior.empty() ? ip : prior + ", " + ip);
  }

  out.erase(http::field::content_length);
  if (chunked)
    out.set(http::field::transfer_encoding, "chunked");
  else if (contentLength && *contentLength > 0)
    out.set(http::field::content_length, std::to_string(*contentLength));
}

}  // namespace wendrift::modules::proxy
