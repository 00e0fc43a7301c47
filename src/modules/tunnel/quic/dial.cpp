/*
 * Connects to an edge over QUIC and returns the result as a Transport. The address is split and
 * resolved, a UDP socket is connected on a serial executor of its own, and a UdpLink and a client
 * Connection are built around it. The link is started before the connection, then the caller waits
 * for the handshake. The context bounds both the lookup and the handshake, and a failed handshake
 * closes the connection before its error is passed on.
 */
#include "modules/tunnel/quic/dial.hpp"

#include <cstdlib>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/strand.hpp"
#include "modules/tunnel/quic/connection.hpp"
#include "modules/tunnel/quic/quic_transport.hpp"
#include "modules/tunnel/quic/udp_link.hpp"

namespace wendrift::tunnel::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

bool forcedToSsh(bool devMode) {
  if (!devMode) return false;
  const char* v = std::getenv(kForceSshEnv);
  return v && std::string_view(v) == "1";
}

// Splits at the last colon, so the colons inside an IPv6 address do no harm: "[::1]:443" gives
// "::1" and "443".
std::pair<std::string, std::string> splitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw errorf("address {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, address.substr(colon + 1)};
}

// Takes its strings by value because the coroutine may outlive the caller's arguments. Only the
// first address found is used.
Task<udp::endpoint> resolve(std::string host, std::string port) {
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(host, port, asio::use_awaitable);
  if (results.empty()) throw errorf("lookup {}: no such host", host);
  co_return results.begin()->endpoint();
}

SocketAddress toSocketAddress(const udp::endpoint& ep) {
  SocketAddress a;
  std::memcpy(&a.storage, ep.data(), ep.size());
  a.len = static_cast<socklen_t>(ep.size());
  return a;
}

}  // namespace

// Not a coroutine itself: the references are copied into dialQuicWith's by-value parameters before
// anything suspends.
Task<std::shared_ptr<Transport>> dialQuic(const Context& ctx, const std::string& address, const std::string&,
                                          bool devMode) {
  return dialQuicWith(ctx, address, devMode, QuicSettings{});
}

Task<std::shared_ptr<Transport>> dialQuicWith(Context ctx, std::string address, bool devMode, QuicSettings settings) {
  if (forcedToSsh(devMode)) throw Error(kQuicSkipped);
  // No structured bindings here: g++ 12 loses them across co_await.
  const auto hostPort = splitHostPort(address);
  const std::string& host = hostPort.first;
  const std::string& port = hostPort.second;
  auto ex = co_await asio::this_coro::executor;

  udp::endpoint remote = co_await async::withContext(ctx, resolve(host, port));

  auto serial = async::ownSerialExecutor(ex);
  udp::socket socket(serial, remote.protocol());
  // Connecting a UDP socket sends nothing, but it fixes the local address that local_endpoint
  // reports for the path.
  socket.connect(remote);
  PathAddresses path{toSocketAddress(socket.local_endpoint()), toSocketAddress(remote)};

  ClientTlsOptions tlsOpts;
  tlsOpts.serverName = host;
  tlsOpts.verify = !devMode;
  if (const char* ca = std::getenv(kCaFileEnv)) tlsOpts.caFile = ca;
  auto link = std::make_shared<UdpLink>(std::move(socket));
  auto conn = Connection::client(serial, path, makeClientTlsSession(tlsOpts), link, settings);
  link->start(conn);
  asio::post(serial, [conn] { conn->start(); });
  try {
    co_await async::withContext(ctx, conn->handshake());
  } catch (...) {
    conn->close(0, "");
    throw;
  }
  co_return std::make_shared<QuicTransport>(conn);
}

}  // namespace wendrift::tunnel::quic
