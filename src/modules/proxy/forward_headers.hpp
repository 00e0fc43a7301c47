#pragma once
// The outgoing copy of a proxied request: target, forwarding headers,
// header rules and the removal of hop-by-hop headers.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "modules/proxy/route.hpp"

namespace wendrift::modules::proxy {

// The Upgrade value when Connection names "upgrade"; empty otherwise.
std::string upgradeType(const boost::beast::http::fields& f);

// Drops the headers that concern one connection only, and those Connection
// names.
void removeHopByHop(boost::beast::http::fields& f);

// Fills out from the client's request header: same method, target and Host;
// X-Forwarded-Host/-Proto/-Port; the route's rules; hop-by-hop removal
// (a protocol switch keeps its Connection and Upgrade); X-Forwarded-For;
// and the framing of the body still to come.
void buildOutgoing(boost::beast::http::request_header<>& out, const boost::beast::http::request_header<>& in,
                   const Route& route, Scheme scheme, const std::string& port, const std::string& peer,
                   bool chunked, std::optional<std::uint64_t> contentLength);

}  // namespace wendrift::modules::proxy
