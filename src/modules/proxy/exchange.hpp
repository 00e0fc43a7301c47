#pragma once
// The handling of one request on a proxy listener, and the certificate
// choice of a TLS handshake. Internal to the proxy package.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/http_parser.hpp"
#include "modules/proxy/client_watch.hpp"
#include "modules/proxy/server.hpp"

namespace wendrift::modules::proxy {

using RequestParser = InPlaceBodyParser<true>;

struct ExchangeEnv {
  std::string scheme;  // of the listener
  std::string port;    // of the listener, as text
  std::string peer;    // the client's address with port
  const ServeDeps* deps;
  UpstreamPool* upstream;  // of the connection's loop
  std::function<void()> onSwitch;  // the connection now carries another protocol
};

enum class Outcome { KeepAlive, Close };

// The request's header has been read; its body is still in the stream.
// The watch follows the client while the target works.
template <class Stream>
Task<Outcome> handleRequest(const ExchangeEnv& env, Stream& client, boost::beast::flat_buffer& buf,
                            RequestParser& parser, ClientWatch<Stream>& watch);

// Throws the handshake's failure text.
Task<std::shared_ptr<const TlsCert>> chooseCertificate(const ServeDeps& deps, std::string serverName);

}  // namespace wendrift::modules::proxy
