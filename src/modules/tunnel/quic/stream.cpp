/*
 * Stream handles that forward reads, writes and closes to their connection, passing the state they
 * share with it.
 */
#include "modules/tunnel/quic/stream.hpp"

#include "modules/tunnel/quic/connection.hpp"

namespace wendrift::tunnel::quic {

StreamState::StreamState(std::int64_t streamId, std::size_t sendCapacity) : id(streamId), send(sendCapacity) {
  std::tie(ctx, cancel) = Context::withCancel(Context::background());
}

// id_ and ctx_ read state_, since the parameter is already moved from; state_ must stay declared
// before both.
QuicStream::QuicStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)), id_(state_->id), ctx_(state_->ctx) {}

QuicStream::~QuicStream() {
  // The exchange lets one streamClose through per handle, so destruction after close() does
  // nothing more.
  if (!closed_.exchange(true)) conn_->streamClose(state_);
}

void QuicStream::close() {
  if (!closed_.exchange(true)) conn_->streamClose(state_);
}

void QuicStream::closeWrite() { conn_->streamCloseWrite(state_); }

// The flag picks the side: true ends receiving, false in cancelWrite ends sending.
void QuicStream::cancelRead(std::uint64_t code) { conn_->streamCancel(state_, true, code); }

void QuicStream::cancelWrite(std::uint64_t code) { conn_->streamCancel(state_, false, code); }

boost::asio::any_io_executor QuicStream::executor() const { return conn_->executor(); }

void QuicStream::asyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) {
  conn_->streamRead(state_, buf, std::move(handler));
}

void QuicStream::asyncWriteSome(WriteBuffers bufs, IoHandler handler) {
  conn_->streamWrite(state_, std::move(bufs), std::move(handler));
}

}  // namespace wendrift::tunnel::quic
