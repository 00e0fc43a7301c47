#include "modules/tunnel/ssh/connection.hpp"

#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modules/tunnel/ssh/link.hpp"

namespace wendrift::tunnel::ssh {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Stream writes wait while this much is queued for the link.
constexpr std::size_t kHighWater = 1024 * 1024;
constexpr std::size_t kReadChunk = 256 * 1024;
// The most of a write's buffers joined into one channel packet.
constexpr std::size_t kJoinLimit = 16 * 1024;

std::atomic<std::uint64_t> nextOpSeq{1};

template <class Handler>
void onCancel(Handler& h, std::function<void()> fn) {
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.assign([fn = std::move(fn)](asio::cancellation_type) { fn(); });
}

}  // namespace

template <class Sig, class... Args>
void Connection::complete(asio::any_completion_handler<Sig>& h, Args&&... args) {
  // Never inline: the caller is in the middle of changing state. From the
  // posted job the handler moves on to its own executor.
  asio::post(serial_, [h = std::move(h), ... a = std::forward<Args>(args)]() mutable {
    auto ex = asio::get_associated_executor(h);
    asio::dispatch(ex, [h = std::move(h), ... a = std::move(a)]() mutable { std::move(h)(std::move(a)...); });
  });
}

// The callers' lambdas capture plain pointers only and their coroutine
// frames keep the objects: GCC 12 may destroy a temporary of a co_await
// expression twice, which would over-release anything owned.
template <class Sig, class F>
auto Connection::onSerial(F fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), Sig>(
      [serial = serial_, fn](auto handler) {
        asio::dispatch(serial, [fn, h = asio::any_completion_handler<Sig>(std::move(handler))]() mutable { fn(h); });
      },
      asio::use_awaitable);
}

// ---------------- Connection ----------------

Connection::Connection(std::unique_ptr<Link> link, SessionConfig config)
    : link_(std::move(link)),
      serial_(link_->serial()),
      session_(config),
      role_(config.role),
      remoteAddr_(link_->remoteAddr()) {}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::create(std::unique_ptr<Link> link, SessionConfig config) {
  std::shared_ptr<Connection> c(new Connection(std::move(link), std::move(config)));
  asio::dispatch(c->serial_, [c] { c->start(); });
  return c;
}

void Connection::start() {
  if (started_ || ended_) return;
  started_ = true;
  session_.start();
  flush();
  readLoop();
}

bool Connection::ended() const { return ended_; }

std::exception_ptr Connection::endedError() const {
  return endError_ ? endError_ : std::make_exception_ptr(Error("SSH connection closed"));
}

void Connection::readLoop() {
  // Straight into the packet reader's buffer, where packets are decrypted.
  auto room = session_.inputSpace(kReadChunk);
  link_->asyncReadSome(asio::buffer(room.data(), room.size()), [self = shared_from_this()](error_code ec, std::size_t n) {
                         if (self->ended_) return;
                         if (ec) {
                           std::string why = ec == asio::error::eof ? "connection closed by peer" : ec.message();
                           self->end(std::make_exception_ptr(Error("SSH connection lost: " + why)), false);
                           return;
                         }
                         try {
                           self->session_.received(n);
                         } catch (const std::exception& e) {
                           self->session_.disconnect(kDisconnectProtocolError, e.what());
                           self->end(std::make_exception_ptr(Error(std::string("SSH protocol error: ") + e.what())),
                                     true);
                           return;
                         }
                         self->processEvents();
                         self->flush();
                         if (!self->ended_) self->readLoop();
                       });
}

void Connection::flush() {
  if (linkClosed_ || writeInFlight_ || !session_.hasOutput()) return;
  writing_.clear();
  session_.takeOutputInto(writing_);
  writeInFlight_ = true;
  link_->asyncWrite(asio::buffer(writing_), [self = shared_from_this()](error_code ec, std::size_t) {
                      self->writeInFlight_ = false;
                      self->writing_.clear();
                      if (self->linkClosed_) return;
                      if (ec) {
                        self->end(std::make_exception_ptr(Error("SSH connection lost: " + ec.message())), false);
                        return;
                      }
                      if (self->ended_) {
                        // The last words (a disconnect) are out: now end the link.
                        self->linkClosed_ = true;
                        self->link_->close();
                        return;
                      }
                      self->flush();
                      auto waiting = std::move(self->waitingForRoom_);
                      self->waitingForRoom_.clear();
                      for (auto& w : waiting)
                        if (auto s = w.lock()) {
                          s->waitingForRoom_ = false;
                          s->pumpWrite();
                        }
                    });
}

void Connection::processEvents() {
  while (!ended_) {
    auto e = session_.nextEvent();
    if (!e) break;
    handle(*e);
  }
}

void Connection::handle(Event& ev) {
  auto stream = [this](std::uint32_t id) -> std::shared_ptr<ChannelStream> {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.lock();
  };
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Authenticated>) {
          authenticated_ = true;
          if (handshakeWaiter_) {
            complete(*handshakeWaiter_, std::exception_ptr());
            handshakeWaiter_.reset();
          }
        } else if constexpr (std::is_same_v<E, event::AuthFailed>) {
          session_.disconnect(kDisconnectAuthCancelled, "authentication failed");
          end(std::make_exception_ptr(Error("SSH authentication failed: password refused")), true);
        } else if constexpr (std::is_same_v<E, event::Disconnected>) {
          end(std::make_exception_ptr(Error("SSH connection closed by peer: " + e.message)), false);
        } else if constexpr (std::is_same_v<E, event::ChannelOpenRequest>) {
          offers_.push_back(ChannelOffer{e.id, e.type});
          if (offerWaiter_) {
            auto offer = std::move(offers_.front());
            offers_.pop_front();
            complete(*offerWaiter_, std::exception_ptr(), std::move(offer));
            offerWaiter_.reset();
          }
        } else if constexpr (std::is_same_v<E, event::ChannelOpened>) {
          auto it = opening_.find(e.id);
          if (it == opening_.end()) return;
          auto s = std::make_shared<ChannelStream>(shared_from_this(), e.id);
          streams_[e.id] = s;
          complete(it->second, std::exception_ptr(), std::move(s));
          opening_.erase(it);
        } else if constexpr (std::is_same_v<E, event::ChannelOpenFailed>) {
          auto it = opening_.find(e.id);
          if (it == opening_.end()) return;
          auto err = std::make_exception_ptr(
              Error(fmt::format("channel open refused (reason {}): {}", e.reason, e.message)));
          complete(it->second, err, std::shared_ptr<ChannelStream>());
          opening_.erase(it);
        } else if constexpr (std::is_same_v<E, event::ChannelData>) {
          if (auto s = stream(e.id))
            s->onData(e.data);
          else
            session_.consumed(e.id, e.data.size());
        } else if constexpr (std::is_same_v<E, event::ChannelEof>) {
          if (auto s = stream(e.id)) s->onEof();
        } else if constexpr (std::is_same_v<E, event::ChannelClosed>) {
          if (auto s = stream(e.id)) s->onPeerClosed();
          streams_.erase(e.id);
        } else if constexpr (std::is_same_v<E, event::ChannelWindow>) {
          if (auto s = stream(e.id)) s->pumpWrite();
        } else if constexpr (std::is_same_v<E, event::GlobalRequest>) {
          if (e.wantReply) session_.replyGlobalRequest(true);
        } else if constexpr (std::is_same_v<E, event::GlobalReply>) {
          if (globalReplies_.empty()) return;
          complete(globalReplies_.front(), std::exception_ptr(), e.success);
          globalReplies_.pop_front();
        } else if constexpr (std::is_same_v<E, event::ChannelRequest>) {
          // Tunnel channels carry bytes only: no request is ever granted.
          if (e.wantReply) session_.replyChannelRequest(e.id, false);
        } else if constexpr (std::is_same_v<E, event::ChannelReply>) {
          auto s = stream(e.id);
          if (!s || s->replies_.empty()) return;
          complete(s->replies_.front(), std::exception_ptr(), e.success);
          s->replies_.pop_front();
        }
      },
      ev);
}

void Connection::end(std::exception_ptr why, bool flushFirst) {
  if (ended_) return;
  ended_ = true;
  endError_ = why;
  if (handshakeWaiter_) {
    complete(*handshakeWaiter_, why);
    handshakeWaiter_.reset();
  }
  if (offerWaiter_) {
    complete(*offerWaiter_, why, ChannelOffer{});
    offerWaiter_.reset();
  }
  for (auto& [id, h] : opening_) complete(h, why, std::shared_ptr<ChannelStream>());
  opening_.clear();
  for (auto& h : globalReplies_) complete(h, why, false);
  globalReplies_.clear();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, w] : streams)
    if (auto s = w.lock()) s->onConnectionEnded();
  for (auto& h : endWaiters_) complete(h);
  endWaiters_.clear();
  auto callbacks = std::move(endCallbacks_);
  for (auto& fn : callbacks) fn();

  // Send what the session still has to say only when nothing else is on
  // the way: a peer that does not read must not keep the link open.
  if (flushFirst && !writeInFlight_) {
    flush();
    if (writeInFlight_) return;
  }
  linkClosed_ = true;
  link_->close();
}

Task<void> Connection::handshake() {
  auto self = shared_from_this();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [raw = self.get()](auto handler) {
        auto self = raw->shared_from_this();
        asio::any_completion_handler<void(std::exception_ptr)> h(std::move(handler));
        // On the type-erased handler: wrapping takes over the caller's slot.
        onCancel(h, [self] {
          asio::post(self->serial_, [self] {
            if (!self->authenticated_) self->end(std::make_exception_ptr(Error(errors::kCanceled)), false);
          });
        });
        asio::dispatch(self->serial_, [self, h = std::move(h)]() mutable {
          if (self->authenticated_) return self->complete(h, std::exception_ptr());
          if (self->ended_) return self->complete(h, self->endedError());
          self->handshakeWaiter_ = std::move(h);
        });
      },
      asio::use_awaitable);
}

Task<ChannelOffer> Connection::nextOffer() {
  auto self = shared_from_this();
  co_return co_await onSerial<void(std::exception_ptr, ChannelOffer)>([raw = this](auto& h) {
    if (!raw->offers_.empty()) {
      auto offer = std::move(raw->offers_.front());
      raw->offers_.pop_front();
      return raw->complete(h, std::exception_ptr(), std::move(offer));
    }
    if (raw->ended_) return raw->complete(h, raw->endedError(), ChannelOffer{});
    raw->offerWaiter_ = std::move(h);
  });
}

std::shared_ptr<ChannelStream> Connection::accept(const ChannelOffer& offer) {
  auto s = std::make_shared<ChannelStream>(shared_from_this(), offer.id);
  asio::dispatch(serial_, [self = shared_from_this(), s] {
    if (self->ended_) return s->onConnectionEnded();
    self->streams_[s->id_] = s;
    self->session_.acceptChannel(s->id_);
    self->flush();
  });
  return s;
}

void Connection::reject(const ChannelOffer& offer, std::uint32_t reason, const std::string& message) {
  asio::dispatch(serial_, [self = shared_from_this(), id = offer.id, reason, message] {
    if (self->ended_) return;
    self->session_.rejectChannel(id, reason, message);
    self->flush();
  });
}

Task<std::shared_ptr<ChannelStream>> Connection::openChannel(std::string type) {
  auto self = shared_from_this();
  co_return co_await onSerial<void(std::exception_ptr, std::shared_ptr<ChannelStream>)>(
      [raw = this, type = &type](auto& h) {
        if (raw->ended_) return raw->complete(h, raw->endedError(), std::shared_ptr<ChannelStream>());
        raw->opening_.emplace(raw->session_.openChannel(*type), std::move(h));
        raw->flush();
      });
}

Task<bool> Connection::globalRequest(std::string name, bool wantReply) {
  auto self = shared_from_this();
  co_return co_await onSerial<void(std::exception_ptr, bool)>([raw = this, name = &name, wantReply](auto& h) {
    if (raw->ended_) return raw->complete(h, raw->endedError(), false);
    raw->session_.sendGlobalRequest(*name, wantReply);
    raw->flush();
    if (!wantReply) return raw->complete(h, std::exception_ptr(), false);
    raw->globalReplies_.push_back(std::move(h));
  });
}

Task<void> Connection::waitEnded() {
  auto self = shared_from_this();
  co_await onSerial<void()>([raw = this](auto& h) {
    if (raw->ended_) return raw->complete(h);
    raw->endWaiters_.push_back(std::move(h));
  });
}

void Connection::onEnded(std::function<void()> fn) {
  asio::dispatch(serial_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
    if (self->ended_) return fn();
    self->endCallbacks_.push_back(std::move(fn));
  });
}

void Connection::close() {
  asio::dispatch(serial_, [self = shared_from_this()] {
    if (self->ended_) return;
    self->session_.disconnect(kDisconnectByApplication, "closed");
    self->end(std::make_exception_ptr(Error("SSH connection closed")), true);
  });
}

void Connection::rekey() {
  asio::dispatch(serial_, [self = shared_from_this()] {
    if (self->ended_) return;
    self->session_.rekey();
    self->flush();
  });
}

Task<Negotiated> Connection::negotiated() {
  auto self = shared_from_this();
  auto get = [raw = this]() -> Task<Negotiated> { co_return raw->session_.negotiated(); };
  auto answer = co_await asio::co_spawn(serial_, get, asio::use_awaitable);
  co_return answer;
}

Task<std::size_t> Connection::keyExchanges() {
  auto self = shared_from_this();
  auto get = [raw = this]() -> Task<std::size_t> { co_return raw->session_.keyExchanges(); };
  auto answer = co_await asio::co_spawn(serial_, get, asio::use_awaitable);
  co_return answer;
}

// ---------------- ChannelStream ----------------

ChannelStream::ChannelStream(std::shared_ptr<Connection> conn, std::uint32_t channelId)
    : conn_(std::move(conn)), id_(channelId) {
  std::tie(ctx_, cancel_) = Context::withCancel(Context::background());
}

ChannelStream::~ChannelStream() {
  cancel_();
  if (closed_ || peerClosed_ || ended_) return;
  asio::post(conn_->serial_, [conn = conn_, id = id_] {
    conn->session_.closeChannel(id);
    conn->flush();
  });
}

asio::any_io_executor ChannelStream::executor() const { return conn_->serial_; }

void ChannelStream::close() {
  asio::dispatch(conn_->serial_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    if (!self->peerClosed_ && !self->ended_) {
      self->conn_->session_.closeChannel(self->id_);
      self->conn_->flush();
    }
    self->serveRead();
    self->pumpWrite();
  });
}

void ChannelStream::closeWrite() {
  asio::dispatch(conn_->serial_, [self = shared_from_this()] {
    if (self->writeClosed_ || self->closed_) return;
    self->writeClosed_ = true;
    self->conn_->session_.sendEof(self->id_);
    self->conn_->flush();
    self->pumpWrite();
  });
}

void ChannelStream::asyncReadSome(asio::mutable_buffer buf, IoHandler handler) {
  start(&ChannelStream::read_, Pending{std::move(handler), buf, {}, nextOpSeq.fetch_add(1)}, &ChannelStream::serveRead);
}

void ChannelStream::asyncWriteSome(WriteBuffers bufs, IoHandler handler) {
  start(&ChannelStream::write_, Pending{std::move(handler), {}, std::move(bufs), nextOpSeq.fetch_add(1)},
        &ChannelStream::pumpWrite);
}

void ChannelStream::start(Slot slot, Pending op, void (ChannelStream::*serve)()) {
  std::weak_ptr<ChannelStream> weak = weak_from_this();
  onCancel(op.handler, [weak, slot, seq = op.seq, serial = conn_->serial_] {
    asio::post(serial, [weak, slot, seq] {
      if (auto s = weak.lock(); s && (s.get()->*slot) && (s.get()->*slot)->seq == seq)
        s->finish(slot, asio::error::operation_aborted, 0);
    });
  });
  asio::dispatch(conn_->serial_, [self = shared_from_this(), slot, serve, op = std::move(op)]() mutable {
    // One read and one write at a time, as for any Asio stream.
    if (self.get()->*slot) return self->conn_->complete(op.handler, error_code(asio::error::in_progress), std::size_t(0));
    (self.get()->*slot).emplace(std::move(op));
    ((*self).*serve)();
  });
}

Task<bool> ChannelStream::request(std::string name, bool wantReply) {
  auto self = shared_from_this();
  co_return co_await conn_->onSerial<void(std::exception_ptr, bool)>([raw = this, name = &name, wantReply](auto& h) {
    if (raw->ended_ || raw->peerClosed_ || raw->closed_)
      return raw->conn_->complete(h, std::make_exception_ptr(Error("channel closed")), false);
    raw->conn_->session_.sendChannelRequest(raw->id_, *name, wantReply);
    raw->conn_->flush();
    if (!wantReply) return raw->conn_->complete(h, std::exception_ptr(), false);
    raw->replies_.push_back(std::move(h));
  });
}

void ChannelStream::finish(Slot slot, error_code ec, std::size_t n) {
  auto p = std::move(*(this->*slot));
  (this->*slot).reset();
  conn_->complete(p.handler, ec, n);
}

void ChannelStream::serveRead() {
  if (!read_) return;
  if (read_->buf.size() == 0) return finish(&ChannelStream::read_, {}, 0);
  if (!rx_.empty()) {
    fillRead({});
    return;
  }
  if (eof_ || peerClosed_ || closed_) return finish(&ChannelStream::read_, asio::error::eof, 0);
  if (ended_) return finish(&ChannelStream::read_, asio::error::connection_reset, 0);
}

std::size_t ChannelStream::fillRead(ByteView data) {
  auto* dst = static_cast<std::uint8_t*>(read_->buf.data());
  const std::size_t want = read_->buf.size();
  std::size_t n = 0;
  while (n < want && !rx_.empty()) {
    auto& front = rx_.front();
    std::size_t k = std::min(want - n, front.size() - rxOffset_);
    std::memcpy(dst + n, front.data() + rxOffset_, k);
    n += k;
    rxOffset_ += k;
    if (rxOffset_ == front.size()) {
      rx_.pop_front();
      rxOffset_ = 0;
    }
  }
  const std::size_t taken = std::min(want - n, data.size());
  if (taken) std::memcpy(dst + n, data.data(), taken);
  n += taken;
  if (!peerClosed_ && !ended_) {
    conn_->session_.consumed(id_, n);
    conn_->flush();
  }
  finish(&ChannelStream::read_, {}, n);
  return taken;
}

void ChannelStream::pumpWrite() {
  if (!write_) return;
  const WriteBuffers& bufs = write_->cbufs;
  if (bufs.size() == 0) return finish(&ChannelStream::write_, {}, 0);
  if (closed_ || writeClosed_ || peerClosed_ || ended_) return finish(&ChannelStream::write_, asio::error::broken_pipe, 0);
  if (conn_->session_.outputSize() >= kHighWater) {
    if (!waitingForRoom_) {
      waitingForRoom_ = true;
      conn_->waitingForRoom_.push_back(weak_from_this());
    }
    return;
  }
  const auto& first = *bufs.begin();
  ByteView data(static_cast<const std::uint8_t*>(first.data()), first.size());
  // Small buffers (a head and its body) are joined into one channel packet;
  // a large first buffer goes as it is, without a copy.
  if (bufs.count() > 1 && first.size() < kJoinLimit) {
    Bytes& joined = conn_->joined_;
    joined.clear();
    for (const auto& b : bufs) {
      std::size_t k = std::min(b.size(), kJoinLimit - joined.size());
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      joined.insert(joined.end(), p, p + k);
      if (joined.size() == kJoinLimit) break;
    }
    data = joined;
  }
  std::size_t n = conn_->session_.sendData(id_, data);
  if (n == 0) return;
  conn_->flush();
  finish(&ChannelStream::write_, {}, n);
}

void ChannelStream::onData(ByteView data) {
  if (closed_) {
    conn_->session_.consumed(id_, data.size());
    return;
  }
  // A waiting read takes the bytes straight from the opened packet; only
  // what it has no room for is queued.
  if (read_ && read_->buf.size() > 0) data = data.subspan(fillRead(data));
  if (!data.empty()) rx_.emplace_back(data.begin(), data.end());
}

void ChannelStream::onEof() {
  eof_ = true;
  serveRead();
}

void ChannelStream::failReplies() {
  for (auto& h : replies_) conn_->complete(h, std::make_exception_ptr(Error("channel closed")), false);
  replies_.clear();
}

void ChannelStream::onPeerClosed() {
  peerClosed_ = true;
  cancel_();
  failReplies();
  serveRead();
  pumpWrite();
}

void ChannelStream::onConnectionEnded() {
  ended_ = true;
  cancel_();
  failReplies();
  serveRead();
  pumpWrite();
}

}  // namespace wendrift::tunnel::ssh
