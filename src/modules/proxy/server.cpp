#include "modules/proxy/server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/async.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "modules/certificates/certificates.hpp"
#include "modules/inspector/client_ip.hpp"
#include "modules/inspector/inspector_module.hpp"
#include "modules/proxy/client_hello.hpp"
#include "modules/proxy/exchange.hpp"
#include "modules/proxy/upstream_pool.hpp"

namespace wendrift::modules::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<UpstreamPool> makeUpstreamPool() { return std::make_shared<UpstreamPool>(); }

// A connection as the server sees it while shutting down.
struct ConnHandle {
  bool idle = true;
  PlainStream* stream = nullptr;  // null once the connection ended; touched on its strand only
  asio::any_io_executor strand;
};

struct ProxyServer::Core : std::enable_shared_from_this<ProxyServer::Core> {
  Core(asio::any_io_executor ex, std::string scheme, std::string addr, ServeDeps deps)
      : ex(ex), scheme(std::move(scheme)), addr(std::move(addr)), deps(std::move(deps)), acceptor(ex),
        tls(asio::ssl::context::tls_server) {
    port = this->addr.substr(this->addr.rfind(':') + 1);
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  }

  asio::any_io_executor ex;
  std::string scheme, addr, port;
  ServeDeps deps;
  tcp::acceptor acceptor;
  asio::ssl::context tls;

  std::mutex mu;
  bool closing = false;
  std::set<std::shared_ptr<ConnHandle>> conns;

  bool isClosing() {
    std::lock_guard lock(mu);
    return closing;
  }
  void setIdle(const std::shared_ptr<ConnHandle>& h, bool idle) {
    std::lock_guard lock(mu);
    h->idle = idle;
  }
  void forget(const std::shared_ptr<ConnHandle>& h) {
    std::lock_guard lock(mu);
    h->stream = nullptr;
    conns.erase(h);
  }
  // The connection stops being followed by shutdown (a switched protocol).
  void detach(const std::shared_ptr<ConnHandle>& h) { forget(h); }
};

namespace {

Error listenError(const std::string& addr, const char* op, const boost::system::error_code& ec) {
  std::string reason = ec.message();
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error("listen tcp " + addr + ": " + op + ": " + reason);
}

template <class Stream>
Task<void> serveConnection(std::shared_ptr<ProxyServer::Core> core, std::shared_ptr<Stream> stream,
                           std::shared_ptr<ConnHandle> handle, std::string peer) {
  beast::flat_buffer buf;
  ExchangeEnv env{core->scheme, core->port, peer, &core->deps, [core, handle] { core->detach(handle); }};
  for (;;) {
    core->setIdle(handle, true);
    if (core->isClosing()) break;
    auto parser = std::make_unique<RequestParser>();
    parser->header_limit(1 << 20);
    parser->body_limit(boost::none);
    auto [ec, n] = co_await beast::http::async_read_header(*stream, buf, *parser, kTuple);
    if (ec) break;
    core->setIdle(handle, false);
    Outcome outcome = co_await handleRequest(env, *stream, buf, *parser);
    if (outcome == Outcome::Close) break;
  }
  core->forget(handle);
  boost::system::error_code ignored;
  beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  beast::get_lowest_layer(*stream).close();
}

// Reads the first handshake record without handing it to OpenSSL yet, so
// the certificate for the asked-for name can be looked up or issued first.
Task<std::string> readClientHello(PlainStream& s) {
  std::string rec(kTlsRecordHeader, '\0');
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(rec), kTuple);
  if (ec) throw boost::system::system_error(ec);
  auto len = tlsRecordLength(rec);
  if (!len) co_return rec;
  rec.resize(*len);
  auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(rec.data() + kTlsRecordHeader, *len - kTlsRecordHeader),
                                             kTuple);
  if (ec2) throw boost::system::system_error(ec2);
  co_return rec;
}

Task<void> handshakeAndServe(std::shared_ptr<ProxyServer::Core> core, std::shared_ptr<PlainStream> tcpStream,
                             std::shared_ptr<ConnHandle> handle, std::string peer) {
  std::shared_ptr<TlsStream> stream;
  std::string hello;
  std::string failure;
  try {
    hello = co_await readClientHello(*tcpStream);
    std::string name = serverNameOf(hello);
    auto cert = co_await chooseCertificate(core->deps, name);
    stream = std::make_shared<TlsStream>(std::move(*tcpStream), core->tls);
    SSL* ssl = stream->native_handle();
    if (SSL_use_certificate(ssl, cert->cert.get()) != 1 || SSL_use_PrivateKey(ssl, cert->key.get()) != 1)
      throw Error("tls: certificate not usable");
    handle->stream = &beast::get_lowest_layer(*stream);
    auto [ec, used] = co_await stream->async_handshake(asio::ssl::stream_base::server, asio::buffer(hello), kTuple);
    if (ec) throw boost::system::system_error(ec);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    core->deps.log.debug("TLS handshake error", {{"remote", peer}, {"error", failure}});
    core->forget(handle);
    boost::system::error_code ignored;
    if (stream)
      beast::get_lowest_layer(*stream).close();
    else
      tcpStream->close();
    co_return;
  }
  co_await serveConnection(core, stream, handle, peer);
}

Task<void> acceptLoop(std::shared_ptr<ProxyServer::Core> core) {
  for (;;) {
    auto strand = asio::make_strand(core->ex);
    auto [ec, sock] = co_await core->acceptor.async_accept(strand, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !core->acceptor.is_open() || core->isClosing()) co_return;
      // Out of descriptors and the like: keep serving once it passes.
      core->deps.log.error(core->scheme == "https" ? "HTTPS server error" : "HTTP server error",
                           {{"error", ec.message()}});
      asio::steady_timer t(core->ex, std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    boost::system::error_code pe;
    auto remote = sock.remote_endpoint(pe);
    std::string peer;
    if (!pe) {
      auto a = remote.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      peer = a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(remote.port())
                       : a.to_string() + ":" + std::to_string(remote.port());
    }
    sock.set_option(tcp::no_delay(true), pe);
    auto stream = std::make_shared<PlainStream>(std::move(sock));
    auto handle = std::make_shared<ConnHandle>();
    handle->strand = strand;
    handle->stream = stream.get();
    {
      std::lock_guard lock(core->mu);
      if (core->closing) co_return;
      core->conns.insert(handle);
    }
    if (core->scheme == "https")
      asio::co_spawn(strand, handshakeAndServe(core, stream, handle, peer), asio::detached);
    else
      asio::co_spawn(strand, serveConnection(core, stream, handle, peer), asio::detached);
  }
}

}  // namespace

ProxyServer::ProxyServer(asio::any_io_executor ex, std::string scheme, std::string addr, ServeDeps deps)
    : core_(std::make_shared<Core>(ex, std::move(scheme), std::move(addr), std::move(deps))) {}

ProxyServer::~ProxyServer() { shutdown(); }

void ProxyServer::start() {
  auto portText = core_->port;
  int port = 0;
  try {
    port = std::stoi(portText);
  } catch (const std::exception&) {
    throw Error("listen tcp " + core_->addr + ": address " + portText + ": invalid port");
  }
  boost::system::error_code ec;
  auto& a = core_->acceptor;
  tcp::endpoint ep(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
  a.open(ep.protocol(), ec);
  if (ec) {
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    a.open(ep.protocol(), ec);
  } else {
    a.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) throw listenError(core_->addr, "socket", ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) {
    a.close();
    throw listenError(core_->addr, "bind", ec);
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    throw listenError(core_->addr, "listen", ec);
  }
  asio::co_spawn(core_->ex, acceptLoop(core_), asio::detached);
}

int ProxyServer::boundPort() const {
  boost::system::error_code ec;
  auto ep = core_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void ProxyServer::shutdown() {
  std::vector<std::shared_ptr<ConnHandle>> idle;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closing) return;
    core_->closing = true;
    for (auto& h : core_->conns)
      if (h->idle) idle.push_back(h);
  }
  auto core = core_;
  // Closed at once, so the port is free when this returns.
  boost::system::error_code ignored;
  core->acceptor.close(ignored);
  for (auto& h : idle) {
    asio::post(h->strand, [core, h] {
      std::lock_guard lock(core->mu);
      if (h->stream && h->idle) h->stream->socket().close();
    });
  }
}

}  // namespace wendrift::modules::proxy
