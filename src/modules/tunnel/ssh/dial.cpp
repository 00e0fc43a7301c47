/*
 * Opens a client connection to an edge in stages: split the address, connect TCP, run the TLS 1.3
 * handshake, check the ALPN result, then run SSH inside that stream and hand back a transport.
 * dialSshWith drives the stages and wraps address, TLS and SSH failures with a stage name. The TLS
 * stream has one owner at a time: dialTls returns it, dialSshWith inspects it, and the SSH
 * connection takes it over through makeLink.
 */
#include "modules/tunnel/ssh/dial.hpp"

#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "base/async.hpp"
#include "base/strings.hpp"
#include "modules/tunnel/ssh/link.hpp"
#include "modules/tunnel/ssh/ssh_transport.hpp"

namespace wendrift::tunnel::ssh {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kAlpn = "tunnel";
constexpr const char* kUser = "tunnel";
constexpr const char* kTlsSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::shared_ptr<ssl::context> tlsContext(bool devMode) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  // Every byte is sealed twice, by SSH and by TLS: the cheaper AES key
  // schedule first.
  SSL_CTX_set_ciphersuites(ctx->native_handle(), kTlsSuites);
  // ALPN wire format puts a length byte before each name, 6 for the six letters here. The name has
  // to stay equal to kAlpn, which dialSshWith compares with the server's choice.
  static const unsigned char alpn[] = {6, 't', 'u', 'n', 'n', 'e', 'l'};
  SSL_CTX_set_alpn_protos(ctx->native_handle(), alpn, sizeof alpn);
  if (devMode) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  ctx->set_verify_mode(ssl::verify_peer);
  ctx->set_default_verify_paths();
  // The extra file adds to the default roots instead of replacing them. An unset or empty variable
  // is skipped; a file that cannot be loaded throws and fails the dial.
  if (const char* extra = std::getenv("WENDRIFT_CA_FILE"); extra && *extra) ctx->load_verify_file(extra);
  return ctx;
}

Task<std::unique_ptr<TlsStream>> dialTls(const Context& ctx, const std::string& host, const std::string& port,
                                          bool devMode, const DialOptions& opts) {
  auto ex = co_await asio::this_coro::executor;
  const std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  tcp::socket socket(ex);
  try {
    auto connect = [&]() -> Task<void> {
      tcp::resolver resolver(ex);
      auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
      co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    };
    // One timeout spans name resolution and the connect attempts on all resolved endpoints; it
    // does not cover the TLS handshake below.
    co_await async::withContext(ctx, async::withTimeout(opts.connectTimeout, connect()));
  } catch (const std::exception& e) {
    throw Error::wrapping(fmt::format("dial tcp {}: {}", addr, e.what()), e);
  }
  auto tls = tlsContext(devMode);
  auto stream = std::make_unique<TlsStream>(std::move(socket), *tls);
  // Server name indication carries DNS names only, so an IP literal is left out. It has to be set
  // before the handshake sends the ClientHello.
  if (!isIpLiteral(host)) SSL_set_tlsext_host_name(stream->native_handle(), host.c_str());
  if (!devMode) stream->verifyHost(host);
  co_await async::withContext(ctx, stream->handshake(ssl::stream_base::client));
  co_return stream;
}

}  // namespace

// The last colon splits host from port, and brackets are dropped from the host: [::1]:443 gives
// ::1 and 443. A bare ::1:443 has colons left in its host part and is refused. The port may be
// empty and is not checked to be a number.
std::pair<std::string, std::string> splitHostPort(const std::string& address) {
  auto fail = [&](const char* why) { return Error(fmt::format("address {}: {}", address, why)); };
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw fail("missing port in address");
  std::string host;
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) throw fail("missing ']' in address");
    if (close + 1 == address.size()) throw fail("missing port in address");
    // The closing bracket must be followed directly by the last colon. [::1]443 has its last colon
    // inside the brackets and reports a missing port; [::1]:4:5 has colons after them and reports
    // too many.
    if (close + 1 != colon) throw fail(address.find(':', close + 1) != std::string::npos && close + 1 != colon
                                           ? "too many colons in address"
                                           : "missing port in address");
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) throw fail("too many colons in address");
    if (host.find('[') != std::string::npos) throw fail("unexpected '[' in address");
    if (host.find(']') != std::string::npos) throw fail("unexpected ']' in address");
  }
  auto port = address.substr(colon + 1);
  if (port.find('[') != std::string::npos) throw fail("unexpected '[' in address");
  if (port.find(']') != std::string::npos) throw fail("unexpected ']' in address");
  return {host, port};
}

// A plain function, not a coroutine: the references are copied into dialSshWith's by-value
// parameters before it returns, so the caller's temporaries may die before the task is awaited.
Task<std::shared_ptr<Transport>> dialSsh(const Context& ctx, const std::string& address,
                                         const std::string& accountKey, bool devMode) {
  return dialSshWith(ctx, address, accountKey, devMode, DialOptions{});
}

Task<std::shared_ptr<Transport>> dialSshWith(Context ctx, std::string address, std::string accountKey, bool devMode,
                                             DialOptions options) {
  std::string host, port;
  try {
    std::tie(host, port) = splitHostPort(address);
  } catch (const std::exception& e) {
    throw Error::wrap("Edge address", e);
  }

  std::unique_ptr<TlsStream> tls;
  try {
    tls = co_await dialTls(ctx, host, port, devMode, options);
  } catch (const std::exception& e) {
    throw Error::wrap("Dial TLS", e);
  }

  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  // TLS can complete with no protocol chosen; proto is then null with length 0, and the check
  // below refuses the server. This must run before makeLink takes the stream.
  SSL_get0_alpn_selected(tls->native_handle(), &proto, &protoLen);
  std::string negotiated(reinterpret_cast<const char*>(proto ? proto : reinterpret_cast<const unsigned char*>("")),
                         protoLen);
  if (negotiated != kAlpn) {
    boost::system::error_code ec;
    tls->next_layer().close(ec);
    throw Error(fmt::format("Edge did not negotiate the tunnel protocol (got {})", goQuote(negotiated)));
  }

  SessionConfig cfg;
  cfg.role = Role::client;
  cfg.user = kUser;
  cfg.password = accountKey;
  auto conn = Connection::create(makeLink(std::move(tls)), std::move(cfg));
  // Cancelling the wait closes the TLS connection under the handshake.
  try {
    co_await async::withContext(ctx, conn->handshake());
  } catch (const std::exception& e) {
    conn->close();
    // Closing under the handshake makes it fail with a secondary error, so the context's own cause
    // is reported first when there is one.
    if (auto cause = ctx.err()) throw Error::wrap("SSH handshake", *cause);
    throw Error::wrap("SSH handshake", e);
  }
  // Succeeded just as the context ended: the caller has given up.
  if (auto cause = ctx.err()) {
    conn->close();
    throw Error::wrap("SSH handshake", *cause);
  }
  co_return SshTransport::create(std::move(conn));
}

}  // namespace wendrift::tunnel::ssh
