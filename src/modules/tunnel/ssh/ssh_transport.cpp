/*
 * Carries a transport's streams as channels of one SSH connection. A router coroutine takes the
 * peer's channel offers, refuses foreign types and queues the accepted ones, which acceptStream
 * then hands out; openStream bypasses the queue and asks the connection directly. Both paths
 * number their streams from streamSeq_ and depend on ctx_, which is cancelled by close(), the
 * destructor or the connection's end.
 */
#include "modules/tunnel/ssh/ssh_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/spawn.hpp"

namespace wendrift::tunnel::ssh {

namespace asio = boost::asio;

SshTransport::SshTransport(std::shared_ptr<Connection> conn)
    : conn_(std::move(conn)), addr_(conn_->remoteAddr()), accepted_(conn_->serial(), kAcceptQueueDepth) {
  std::tie(ctx_, cancel_) = Context::withCancel(Context::background());
}

SshTransport::~SshTransport() {
  cancel_();
  conn_->close();
}

std::shared_ptr<SshTransport> SshTransport::create(std::shared_ptr<Connection> conn) {
  std::shared_ptr<SshTransport> t(new SshTransport(std::move(conn)));
  // The callback and the router get only this weak reference. A strong one kept by the connection,
  // which the transport itself owns, would form a cycle and the destructor would never run.
  std::weak_ptr<SshTransport> weak = t;
  // The waiter: the transport ends with its connection.
  t->conn_->onEnded([weak] {
    if (auto self = weak.lock()) {
      self->cancel_();
      self->accepted_.close();
    }
  });
  async::spawn(t->conn_->serial(), "ssh channel router", routeChannels(weak, t->conn_));
  return t;
}

// Global and channel requests are answered inside the connection: success
// for global requests, failure for channel requests.
Task<void> SshTransport::routeChannels(std::weak_ptr<SshTransport> weak, std::shared_ptr<Connection> conn) {
  for (;;) {
    ChannelOffer offer;
    try {
      offer = co_await conn->nextOffer();
    } catch (...) {
      co_return;
    }
    if (offer.type != kStreamChannelType) {
      conn->reject(offer, kOpenUnknownChannelType, fmt::format("unknown channel type: {}", offer.type));
      continue;
    }
    auto self = weak.lock();
    if (!self) co_return;  // its destructor closed the connection
    auto stream = conn->accept(offer);
    stream->setStreamId(++self->streamSeq_);
    // The send consumes item, while stream is still needed to close the channel if the handover
    // fails.
    std::shared_ptr<Stream> item = stream;
    boost::system::error_code none;
    boost::system::error_code ec;
    // With kAcceptQueueDepth streams queued this send waits, and no further offer is taken until
    // acceptStream removes one or the queue is closed.
    std::tie(ec) = co_await self->accepted_.async_send(none, std::move(item), asio::as_tuple(asio::use_awaitable));
    if (ec || self->ctx_.done()) {
      stream->close();
      co_return;
    }
  }
}

Task<std::shared_ptr<Stream>> SshTransport::acceptStream(const Context& ctx) {
  if (ctx_.done()) throw Error(kTransportClosed);
  auto self = shared_from_this();
  // The transport is passed as a parameter because a coroutine copies its parameters into its
  // frame, whereas captures stay in the lambda object.
  auto receive = [](SshTransport* t) -> Task<std::shared_ptr<Stream>> {
    std::shared_ptr<Stream> s;
    try {
      s = co_await t->accepted_.async_receive(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      throw Error(kTransportClosed);
    }
    co_return s;
  };
  auto s = co_await async::withContext(ctx, receive(this));
  if (ctx_.done()) {
    s->close();
    throw Error(kTransportClosed);
  }
  co_return s;
}

Task<std::shared_ptr<Stream>> SshTransport::openStream(const Context&) {
  if (ctx_.done()) throw Error(kTransportClosed);
  auto self = shared_from_this();
  std::shared_ptr<ChannelStream> s;
  try {
    s = co_await conn_->openChannel(kStreamChannelType);
  } catch (const std::exception& e) {
    throw Error::wrap("Open channel", e);
  }
  // A number is taken only once the channel is open, so a failed open leaves no gap.
  s->setStreamId(++streamSeq_);
  co_return s;
}

void SshTransport::close() {
  // ctx_ is cancelled first, so that a coroutine woken by the closing queue already finds it done.
  std::call_once(closeOnce_, [this] {
    cancel_();
    accepted_.close();
    conn_->close();
  });
}

void SshTransport::closeWithError(std::uint64_t, const std::string&) { close(); }

}  // namespace wendrift::tunnel::ssh
