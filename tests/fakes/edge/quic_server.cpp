/*
 * Datagrams read from the one socket are sorted by sender address: a known sender's go to its
 * Connection, and an unknown sender's first packet, if ngtcp2 accepts it, creates one with its own
 * TLS session and Sink. Replies leave through the Sink, which reaches back to the shared socket.
 * start() must run first, since it creates the UdpIo that both directions use, and the server must
 * be owned by a shared_ptr because its handlers keep it alive. conns_ and alpn_ are guarded by
 * mu_, while receiving runs on the strand.
 */
#include "fakes/edge/quic_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/strand.hpp"
#include "modules/tunnel/quic/callbacks.hpp"
#include "modules/tunnel/quic/udp_io.hpp"
#include "modules/tunnel/quic/udp_receipt.hpp"

namespace wendrift::fakes {

namespace asio = boost::asio;
using asio::ip::udp;
using tunnel::quic::Connection;

namespace {

tunnel::quic::SocketAddress toSocketAddress(const udp::endpoint& ep) {
  tunnel::quic::SocketAddress a;
  std::memcpy(&a.storage, ep.data(), ep.size());
  a.len = static_cast<socklen_t>(ep.size());
  return a;
}

}  // namespace

// Sends one connection's packets through the shared socket.
class QuicServer::Sink : public tunnel::quic::DatagramSink {
 public:
  Sink(std::weak_ptr<QuicServer> server, udp::endpoint peer) : server_(std::move(server)), peer_(peer) {}
  bool send(const std::uint8_t* data, std::size_t len, std::size_t segment, std::uint8_t ecn) override {
    auto s = server_.lock();
    if (!s || !s->socket_.is_open()) return true;
    // With setLoseEvery(3) the count goes 1, 2, 3 and the third send is dropped, then the sixth. A
    // dropped send still returns true, so the connection takes it as sent and only its own loss
    // recovery notices.
    if (s->lose(s->outCount_)) return true;
    return s->io_->send(peer_.data(), static_cast<socklen_t>(peer_.size()), data, len, segment, ecn);
  }
  std::size_t maxBatch() const override {
    // Without GSO the kernel cannot split one buffer into several datagrams, so each send may
    // carry just one.
    auto s = server_.lock();
    return s && !s->io_->gso() ? 1 : tunnel::quic::kMaxGsoSegments;
  }
  void waitWritable(std::function<void()> fn) override {
    if (auto s = server_.lock())
      s->socket_.async_wait(asio::socket_base::wait_write, [fn = std::move(fn)](boost::system::error_code ec) {
        // An error, such as the wait being cancelled when the socket closes, discards fn without
        // running it.
        if (!ec) fn();
      });
  }
  void shutdown() override {
    // Posting makes forget() take mu_ in a later turn of the strand, not inside the call that
    // ended the connection, which may hold mu_ itself. The captured s keeps the server alive until
    // then.
    if (auto s = server_.lock()) asio::post(s->strand_, [s, peer = peer_] { s->forget(peer); });
  }

 private:
  // Weak because the server holds the connections and each is given its Sink; a strong pointer
  // here could close a cycle.
  std::weak_ptr<QuicServer> server_;
  udp::endpoint peer_;
};

QuicServer::QuicServer(asio::any_io_executor ex, Options opts)
    : strand_(async::ownSerialExecutor(ex)), opts_(std::move(opts)), socket_(strand_) {}

void QuicServer::start(ConnectionHandler onReady, std::uint16_t port) {
  onReady_ = std::move(onReady);
  socket_.open(udp::v4());
  boost::system::error_code ec;
  socket_.bind(udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) {
    boost::system::error_code ignore;
    // A socket left open would make the next start() fail at open() instead of trying the new
    // port.
    socket_.close(ignore);
    throw boost::system::system_error(ec, "binding the QUIC port");
  }
  socket_.non_blocking(true);
  io_ = std::make_unique<tunnel::quic::UdpIo>(socket_.native_handle());
  port_ = socket_.local_endpoint().port();
  // start() may be called from another thread, so the first receive is moved to the strand, where
  // the later ones are armed too.
  asio::post(strand_, [self = shared_from_this()] { self->receive(); });
}

void QuicServer::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    std::map<udp::endpoint, std::shared_ptr<Connection>> conns;
    {
      std::lock_guard lk(self->mu_);
      // The map is emptied under the lock but the connections are closed after it is released; a
      // forget() that comes later simply finds no entry.
      conns.swap(self->conns_);
    }
    for (auto& [ep, c] : conns) c->close(0, "");
    // The closes are posted to this strand too; the socket must still be
    // open when they send, so that clients learn of the end at once.
    asio::post(self->strand_, [self] {
      boost::system::error_code ec;
      self->socket_.close(ec);
    });
  });
}

void QuicServer::setAlpn(std::string alpn) {
  std::lock_guard lk(mu_);
  alpn_ = std::move(alpn);
}

void QuicServer::closeAll() {
  std::lock_guard lk(mu_);
  // Entries stay in the map until forget() removes them. Closing under mu_, which is not
  // recursive, relies on close() not calling back into the server before it returns.
  for (auto& [ep, c] : conns_) c->close(0, "");
}

std::size_t QuicServer::liveConnections() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (auto& [ep, c] : conns_) n += !c->closed();
  return n;
}

void QuicServer::receive() {
  socket_.async_receive(tunnel::quic::UdpBatchBuffer(*io_), [self = shared_from_this()](
                                                              boost::system::error_code ec, std::size_t messages) {
    // Other errors do not end the loop: they fall through to the next receive().
    if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
    // The datagrams of a wakeup mostly come from one client: its
    // connection is looked up once, not under the lock for each datagram.
    udp::endpoint lastFrom;
    std::shared_ptr<Connection> last;
    tunnel::quic::deliverWakeup(self->socket_, *self->io_, messages,
                                [&](const tunnel::quic::UdpIo::Datagram& d, ngtcp2_tstamp at) {
                                  // drop_ is tested first, so inCount_ stands still while
                                  // everything is being dropped.
                                  if (self->drop_ || self->lose(self->inCount_)) return;
                                  udp::endpoint from;
                                  std::memcpy(from.data(), d.from, d.fromLen);
                                  from.resize(d.fromLen);
                                  // For senders A, A, B, A in one wakeup the map is searched three
                                  // times, for the first, third and fourth. last is null after a
                                  // refused datagram, so the same sender is then tried afresh.
                                  if (last && from == lastFrom) return last->onDatagram(d.data, d.len, d.ecn, at);
                                  last = self->onDatagram(from, d.data, d.len, d.ecn, at);
                                  lastFrom = from;
                                });
    if (self->socket_.is_open()) self->receive();
  });
}

std::shared_ptr<Connection> QuicServer::onDatagram(const udp::endpoint& from, const std::uint8_t* data, std::size_t len,
                                                   std::uint8_t ecn, ngtcp2_tstamp at) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(from);
    if (it != conns_.end()) conn = it->second;
  }
  if (conn) {
    conn->onDatagram(data, len, ecn, at);
    return conn;
  }
  ngtcp2_pkt_hd hd;
  // A packet that cannot begin a connection, such as a late one for a connection already
  // forgotten, is dropped here. On success hd holds the header fields that the new connection is
  // built from.
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  std::string alpn;
  {
    std::lock_guard lk(mu_);
    alpn = alpn_;
  }
  // Counted before the TLS setup, which may still throw. Nothing is stored in that case, so a
  // client's retransmitted first packet comes through here and counts again.
  ++attempts_;
  tunnel::quic::PathAddresses path{toSocketAddress(socket_.local_endpoint()), toSocketAddress(from)};
  try {
    auto tls = tunnel::quic::makeServerTlsSession({opts_.certFile, opts_.keyFile, alpn});
    conn = Connection::server(strand_, path, hd, std::move(tls), std::make_shared<Sink>(weak_from_this(), from),
                              opts_.settings);
  } catch (const std::exception&) {
    return nullptr;
  }
  {
    std::lock_guard lk(mu_);
    conns_[from] = conn;
  }
  // The packet that created the connection must also be fed to it, as it carries the start of the
  // handshake.
  conn->onDatagram(data, len, ecn, at);
  // The captures keep the server and the connection alive until the handshake settles; a failed
  // one never reaches onReady_.
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), conn]() -> tunnel::Task<void> {
        try {
          co_await conn->handshake();
        } catch (...) {
          co_return;
        }
        if (self->onReady_) self->onReady_(conn);
      },
      asio::detached);
  return conn;
}

void QuicServer::forget(const udp::endpoint& peer) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(peer);
  // By the time this posted call runs, the same address may belong to a newer connection; the
  // closed() test keeps that one in the map.
  if (it != conns_.end() && it->second->closed()) conns_.erase(it);
}

}  // namespace wendrift::fakes
