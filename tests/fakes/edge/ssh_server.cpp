/*
 * Each TCP connection accepted on loopback goes through a TLS 1.3 handshake and then an SSH one on
 * top, and a session that completes both is handed to onReady_. acceptLoop() runs on the strand
 * and spawns one serve() per socket on the plain executor, so several may run at once when that
 * has several threads. They share sessions_, passwords_, alpn_ and stopped_, all accessed under
 * mu_. A session is in sessions_ from before its SSH handshake until its connection ends, which is
 * how closeAll() and stop() reach it.
 */
#include "fakes/edge/ssh_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "modules/tunnel/ssh/link.hpp"

namespace wendrift::fakes {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace ssh = tunnel::ssh;
using asio::ip::tcp;

SshServer::SshServer(asio::any_io_executor ex, Options opts)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      opts_(std::move(opts)),
      tls_(std::make_unique<ssl::context>(ssl::context::tls_server)),
      hostKey_(std::make_shared<ssh::crypto::Ed25519>(ssh::crypto::Ed25519::generate())),
      acceptor_(strand_) {
  SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_3_VERSION);
  tls_->use_certificate_chain_file(opts_.certFile);
  tls_->use_private_key_file(opts_.keyFile, ssl::context::pem);
  SSL_CTX_set_alpn_select_cb(
      tls_->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void* arg) -> int {
        auto* self = static_cast<SshServer*>(arg);
        std::lock_guard lk(self->mu_);
        // The client's list is a run of names, each after a length byte. For 2 "h2" 3 "foo", inlen
        // is 7 and i goes 0, 3, 7.
        for (unsigned i = 0; i < inlen; i += 1u + in[i]) {
          // A length that points past the end of the list stops the search before the name is
          // read.
          if (i + 1u + in[i] > inlen) break;
          if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == self->alpn_) {
            *out = in + i + 1;
            *outlen = in[i];
            return SSL_TLSEXT_ERR_OK;
          }
        }
        // No match does not fail the handshake: it goes on with no protocol selected, and the
        // client sees that.
        return SSL_TLSEXT_ERR_NOACK;
      },
      this);
}

SshServer::~SshServer() = default;

void SshServer::start(SessionHandler onReady, std::uint16_t port) {
  onReady_ = std::move(onReady);
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  acceptor_.open(ep.protocol());
  // A restarted edge takes its old port back while old connections linger.
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  boost::system::error_code ec;
  acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignore;
    // Closing the acceptor lets start() be called again, for example with another port.
    acceptor_.close(ignore);
    throw boost::system::system_error(ec, "binding the SSH-over-TLS port");
  }
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(strand_, acceptLoop(), asio::detached);
}

void SshServer::stop() {
  {
    std::lock_guard lk(mu_);
    // Set before closeAll() takes its copy. A serve() that registered its session earlier is found
    // by that copy, and one that comes later sees the flag and leaves, so no session slips between
    // the two. start() does not clear it.
    stopped_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  closeAll();
}

void SshServer::setAlpn(std::string alpn) {
  std::lock_guard lk(mu_);
  alpn_ = std::move(alpn);
}

void SshServer::closeAll() {
  std::vector<std::shared_ptr<ssh::ServerSession>> live;
  {
    // Closing may end a connection at once, and its end takes the lock.
    std::lock_guard lk(mu_);
    for (auto& [key, s] : sessions_) live.push_back(s);
  }
  // The copied pointers keep each session alive through its close(), even if forget() drops it
  // from the map meanwhile.
  for (auto& s : live) s->close();
}

std::size_t SshServer::liveConnections() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (auto& [key, s] : sessions_) n += !s->connection()->ended();
  return n;
}

std::vector<std::string> SshServer::passwords() const {
  std::lock_guard lk(mu_);
  return passwords_;
}

tunnel::Task<void> SshServer::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    // Passing ex_ gives the new socket the plain executor instead of the acceptor's strand.
    // Closing the acceptor in stop() completes this wait with an error, which ends the loop.
    auto accepted = co_await acceptor_.async_accept(ex_, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(accepted)) co_return;
    asio::co_spawn(ex_, serve(std::move(std::get<1>(accepted))), asio::detached);
  }
}

tunnel::Task<void> SshServer::serve(tcp::socket socket) {
  auto self = shared_from_this();
  auto stream = std::make_unique<ssh::TlsStream>(std::move(socket), *tls_);
  try {
    co_await stream->handshake(ssl::stream_base::server);
  } catch (const std::exception&) {
    co_return;
  }

  ssh::ServerOptions so;
  so.hostKey = hostKey_;
  so.windowSize = opts_.windowSize;
  // The session is given this callback and the server holds the session, so the callback holds the
  // server weakly. For the user "tunnel" any password is accepted and recorded for passwords().
  so.checkPassword = [weak = weak_from_this()](const std::string& user, const std::string& password) {
    auto s = weak.lock();
    if (!s || user != "tunnel") return false;
    std::lock_guard lk(s->mu_);
    s->passwords_.push_back(password);
    return true;
  };
  auto session = std::make_shared<ssh::ServerSession>(ssh::makeLink(std::move(stream)), std::move(so));
  // Serves only as a map key and is not dereferenced. The onEnded callback captures it instead of
  // the shared_ptr, which would let the connection keep its own session alive.
  const ssh::ServerSession* key = session.get();
  bool stopped = false;
  {
    // A client that got in as the server stopped is turned away here.
    std::lock_guard lk(mu_);
    stopped = stopped_;
    if (!stopped) sessions_[key] = session;
  }
  if (stopped) co_return;
  // Registered after the map insert; in the other order a connection ending in between would be
  // forgotten first and then stored for good.
  session->connection()->onEnded([weak = weak_from_this(), key] {
    if (auto s = weak.lock()) s->forget(key);
  });
  try {
    co_await session->handshake();
  } catch (const std::exception&) {
    co_return;  // the connection has ended and is forgotten
  }
  if (onReady_) onReady_(session);
}

void SshServer::forget(const ssh::ServerSession* session) {
  // Declared before the lock guard, so it is destroyed after it: if this was the last reference,
  // the session's destructor runs with mu_ already released.
  std::shared_ptr<ssh::ServerSession> last;  // released outside the lock
  std::lock_guard lk(mu_);
  if (auto it = sessions_.find(session); it != sessions_.end()) {
    last = std::move(it->second);
    sessions_.erase(it);
  }
}

}  // namespace wendrift::fakes
