/*
 * Plays the edge's side of the tunnel protocol over QUIC and SSH at once. listen() binds both
 * servers, and each new connection passes through adopt() into a Session whose serveControl loop
 * records an envelope and then answers it. Scripted behaviour and observations live in members
 * guarded by mu_, which is released before each co_await. Messages and streams toward a daemon
 * pick their session with newest() or sessionFor(). Visitors' HTTP connections enter through
 * acceptHttp(), with hosts mapped to registered URLs.
 */
#include "fakes/edge/fake_edge.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "fakes/edge/http_carrier.hpp"
#include "modules/tunnel/wire/frame_header.hpp"
#include "modules/tunnel/wire/stream_io.hpp"

namespace wendrift::fakes {

namespace asio = boost::asio;
namespace wire = tunnel::wire;
using asio::ip::tcp;

FakeEdge::FakeEdge(asio::any_io_executor ex, Options opts)
    : ex_(ex),
      opts_(opts),
      server_(std::make_shared<QuicServer>(ex, QuicServer::Options{opts.certFile, opts.keyFile, opts.settings})),
      ssh_(std::make_shared<SshServer>(ex, SshServer::Options{opts.certFile, opts.keyFile})),
      http_(ex) {}

void FakeEdge::start() {
  listen();
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  http_.open(ep.protocol());
  http_.set_option(tcp::acceptor::reuse_address(true));
  http_.bind(ep);
  http_.listen();
  httpPort_ = http_.local_endpoint().port();
  asio::co_spawn(ex_, acceptHttp(), asio::detached);
}

void FakeEdge::listen() {
  // The callbacks hold the edge weakly: the edge owns both servers, and a strong reference stored
  // in them would keep it alive for good.
  auto onQuic = [w = weak_from_this()](std::shared_ptr<tunnel::quic::Connection> conn) {
    if (auto self = w.lock()) self->adopt(daemonOverQuic(std::move(conn)), self->server_->executor());
  };
  auto onSsh = [w = weak_from_this()](std::shared_ptr<tunnel::ssh::ServerSession> session) {
    if (auto self = w.lock()) self->adopt(daemonOverSsh(std::move(session)), self->ex_);
  };
  if (opts_.port != 0) {
    // The edge that held the port before may still be closing its sockets.
    auto retry = [](const auto& bind) {
      for (int attempt = 0;; ++attempt) {
        try {
          bind();
          return;
        } catch (const boost::system::system_error& e) {
          // Only address_in_use is retried, 101 tries with 10 ms between them, so the caller's
          // thread blocks for about a second before the error surfaces.
          if (e.code() != asio::error::address_in_use || attempt == 100) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
    retry([&] { server_->start(onQuic, opts_.port); });
    retry([&] { ssh_->start(onSsh, opts_.port); });
    return;
  }
  // A free UDP port whose TCP twin is taken starts over with a fresh QUIC
  // server, as the stopped one still closes its socket in the background.
  for (int attempt = 0;; ++attempt) {
    server_->start(onQuic);
    try {
      // QUIC has picked a UDP port and SSH must now get the same TCP number; up to 21 such pairs
      // are tried.
      ssh_->start(onSsh, server_->port());
      return;
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::address_in_use || attempt == 20) throw;
    }
    server_->stop();
    server_ = std::make_shared<QuicServer>(ex_, QuicServer::Options{opts_.certFile, opts_.keyFile, opts_.settings});
  }
}

void FakeEdge::adopt(std::shared_ptr<DaemonConnection> conn, const asio::any_io_executor& ex) {
  // codec stays empty until the daemon opens its control stream, and newest() passes over the
  // session until then.
  auto s = std::make_shared<Session>();
  s->conn = std::move(conn);
  {
    std::lock_guard lk(mu_);
    sessions_.push_back(s);
  }
  asio::co_spawn(ex, serveControl(s), asio::detached);
}

void FakeEdge::stop() {
  server_->stop();
  ssh_->stop();
  // The acceptor is closed on ex_, where acceptHttp uses it; the pending accept then fails and
  // ends that loop. The captured self keeps the edge alive until the close has run.
  asio::post(ex_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->http_.close(ec);
  });
}

std::string FakeEdge::address() const { return "127.0.0.1:" + std::to_string(server_->port()); }

std::string FakeEdge::sshAddress() const { return "127.0.0.1:" + std::to_string(ssh_->port()); }

void FakeEdge::refuseAlpn(bool refuse) {
  // A protocol name the daemon does not offer makes negotiation fail; false puts the real one
  // back.
  const std::string alpn = refuse ? "not-tunnel" : tunnel::quic::kAlpn;
  server_->setAlpn(alpn);
  ssh_->setAlpn(alpn);
}

void FakeEdge::closeConnections() {
  server_->closeAll();
  ssh_->closeAll();
}

std::size_t FakeEdge::liveConnections() const { return server_->liveConnections() + ssh_->liveConnections(); }

void FakeEdge::renameUrl(const std::string& from, const std::string& to) {
  std::lock_guard lk(mu_);
  renames_[from] = to;
}

void FakeEdge::rejectTunnel(const std::string& url, Rejection r) {
  std::lock_guard lk(mu_);
  rejections_[url] = std::move(r);
}

void FakeEdge::answerConnect(std::string status, std::string error) {
  std::lock_guard lk(mu_);
  connectStatus_ = std::move(status);
  connectError_ = std::move(error);
}

std::vector<wire::Envelope> FakeEdge::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::set<std::string> FakeEdge::registeredUrls() const {
  std::lock_guard lk(mu_);
  return registered_;
}

Task<wire::Envelope> FakeEdge::waitFor(std::string type, Context ctx) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // The search runs from the latest envelope back over all received so far, so one that
      // arrived before the call also counts.
      for (auto it = received_.rbegin(); it != received_.rend(); ++it)
        if (it->type == type) co_return *it;
    }
    co_await async::sleep(ctx, std::chrono::milliseconds(5));
  }
}

Task<void> FakeEdge::serveControl(std::shared_ptr<Session> s) {
  try {
    // The daemon's first stream is taken as the control stream; no later stream from it is
    // accepted here.
    auto stream = co_await s->conn->acceptStream();
    s->codec = std::make_shared<wire::ControlCodec>(stream);
    for (;;) {
      auto e = co_await s->codec->receive();
      {
        std::lock_guard lk(mu_);
        // Recording comes before answering, so a daemon that holds a reply can rely on received()
        // containing its request.
        received_.push_back(e);
      }
      co_await answer(s, e);
    }
  } catch (const std::exception&) {
    // The daemon went away or broke the protocol; the session ends.
  }
}

Task<void> FakeEdge::answer(const std::shared_ptr<Session>& session, const wire::Envelope& e) {
  Session& s = *session;
  if (e.type == wire::msg::kConnect) {
    wire::ConnectResponse r;
    {
      // The scripted answer is copied out under the lock, because a mutex held across the co_await
      // below could be released on another thread.
      std::lock_guard lk(mu_);
      r.status = connectStatus_;
      r.error = connectError_;
    }
    r.protocolVersion = 1;
    // The id is the connection object's address; sessions_ keeps every connection, so no two ids
    // of one edge coincide.
    r.connectionId = "fake-" + std::to_string(reinterpret_cast<std::uintptr_t>(s.conn.get()));
    r.edgeRegion = "loopback";
    auto reply = wire::newEnvelope("connected", e.requestId, r);
    co_await s.codec->send(std::move(reply));
  } else if (e.type == wire::msg::kTunnelRegister) {
    auto req = wire::decodePayload<wire::TunnelRegisterRequest>(e);
    std::optional<Rejection> rejection;
    std::string url = req.tunnelUrl;
    {
      std::lock_guard lk(mu_);
      // Rejections are looked up by the URL as requested, before a name is generated or changed.
      // Generated names go through renames_ as well: the first request without a URL becomes
      // "t1.edge.test" and, with a rename entry for that, takes the new name.
      if (auto it = rejections_.find(url); it != rejections_.end()) rejection = it->second;
      if (url.empty()) url = "t" + std::to_string(++generatedUrls_) + ".edge.test";
      if (auto it = renames_.find(url); it != renames_.end()) url = it->second;
      if (!rejection) {
        // Entered before the reply goes out, under the final name; registering a URL again moves
        // it to the later session. A lost connection does not remove the entry, only a deregister
        // does.
        registered_.insert(url);
        owners_[url] = session;
      }
    }
    if (rejection) {
      wire::TunnelRejectedResponse r{req.tunnelUrl, rejection->error, rejection->code, rejection->fatal, "", ""};
      auto reply = wire::newEnvelope(wire::msg::kTunnelRejected, e.requestId, r);
      co_await s.codec->send(std::move(reply));
    } else {
      wire::TunnelRegisteredResponse r{url, "http"};
      auto reply = wire::newEnvelope(wire::msg::kTunnelRegistered, e.requestId, r);
      co_await s.codec->send(std::move(reply));
    }
  } else if (e.type == wire::msg::kTunnelDeregister) {
    auto req = wire::decodePayload<wire::TunnelDeregisterRequest>(e);
    {
      std::lock_guard lk(mu_);
      // Matches the name as given, so a renamed tunnel has to be deregistered under its new name.
      registered_.erase(req.tunnelUrl);
      owners_.erase(req.tunnelUrl);
    }
    wire::TunnelDeregisteredResponse r{req.tunnelUrl};
    auto reply = wire::newEnvelope(wire::msg::kTunnelDeregistered, e.requestId, r);
    co_await s.codec->send(std::move(reply));
  } else if (e.type == wire::msg::kPing) {
    auto reply = wire::newEnvelope(wire::msg::kPong, e.requestId);
    co_await s.codec->send(std::move(reply));
  }
}

std::shared_ptr<FakeEdge::Session> FakeEdge::newest() const {
  std::lock_guard lk(mu_);
  // Sessions are never removed, so closed ones are skipped here, as are those without a control
  // stream yet.
  for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
    if (!(*it)->conn->closed() && (*it)->codec) return *it;
  throw Error("fake edge: no daemon connected");
}

std::shared_ptr<FakeEdge::Session> FakeEdge::sessionFor(const std::string& url) const {
  {
    // The inner scope ends before newest() runs, since that locks the same non-recursive mutex.
    std::lock_guard lk(mu_);
    if (auto it = owners_.find(url); it != owners_.end())
      if (auto s = it->second.lock(); s && !s->conn->closed()) return s;
  }
  return newest();
}

Task<void> FakeEdge::sendToNewest(wire::Envelope e) {
  auto session = newest();
  co_await session->codec->send(std::move(e));
}

Task<void> FakeEdge::sendStatus(std::string url, std::string status, std::map<std::string, std::string> detail) {
  wire::TunnelStatusMessage m{std::move(url), std::move(status), std::move(detail)};
  // The request id is empty because the edge speaks unasked.
  auto e = wire::newEnvelope(wire::msg::kTunnelStatus, "", m);
  co_await sendToNewest(std::move(e));
}

Task<void> FakeEdge::sendForceClose(std::string url, std::string reason, std::string code) {
  wire::TunnelForceCloseMessage m{std::move(url), std::move(reason), std::move(code)};
  auto e = wire::newEnvelope(wire::msg::kTunnelForceClose, "", m);
  co_await sendToNewest(std::move(e));
}

Task<void> FakeEdge::sendError(std::string code, std::string message) {
  wire::ErrorMessage m{std::move(code), std::move(message)};
  auto e = wire::newEnvelope(wire::msg::kError, "", m);
  co_await sendToNewest(std::move(e));
}

Task<std::shared_ptr<tunnel::Stream>> FakeEdge::openBareStream() {
  auto s = newest();
  auto stream = co_await s->conn->openStream();
  co_return stream;
}

Task<std::shared_ptr<tunnel::Stream>> FakeEdge::openStreamFor(std::string url) {
  auto s = sessionFor(url);
  co_return co_await s->conn->openStream();
}

Task<std::shared_ptr<tunnel::Stream>> FakeEdge::openDataStream(std::string url) {
  auto stream = co_await openStreamFor(url);
  // Kept in a local so that the buffer stays valid until writeAll finishes.
  auto header = wire::encodeFrameHeader(url);
  co_await wire::writeAll(stream, asio::buffer(header));
  co_return stream;
}

Task<void> FakeEdge::acceptHttp() {
  auto routes = std::make_shared<HttpRoutes>();
  routes->urlFor = [this](const std::string& host) { return urlForHost(host); };
  routes->open = [this](std::string url) { return openStreamFor(std::move(url)); };
  for (;;) {
    auto accepted = co_await http_.async_accept(asio::as_tuple(asio::use_awaitable));
    // Errors arrive as values through as_tuple; whichever it is, including the one caused by
    // stop(), ends the loop.
    if (std::get<0>(accepted)) co_return;
    asio::co_spawn(ex_, carryVisitor(std::move(std::get<1>(accepted)), routes), asio::detached);
  }
}

std::string FakeEdge::urlForHost(const std::string& host) const {
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  std::lock_guard lk(mu_);
  // Returns the registered spelling rather than the visitor's: host "site.edge.test" finds
  // "Site.edge.test". With exactly one tunnel registered, any other host goes to it too; otherwise
  // the result is empty.
  for (const auto& r : registered_)
    if (lower(r) == lower(host)) return r;
  if (registered_.size() == 1) return *registered_.begin();
  return {};
}

Task<void> FakeEdge::sendRawControl(std::string bytes) {
  auto session = newest();
  // Not owning: the session holds the codec, and so the stream, meanwhile.
  std::shared_ptr<tunnel::Stream> stream(std::shared_ptr<tunnel::Stream>(), &session->codec->stream());
  // Nothing frames or checks the bytes, so a test can send a malformed or partial envelope.
  co_await wire::writeAll(stream, asio::buffer(bytes));
}

}  // namespace wendrift::fakes
