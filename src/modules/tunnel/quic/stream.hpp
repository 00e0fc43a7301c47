#pragma once
// One bidirectional QUIC stream: its state on the connection's serial executor and
// the handle the application holds.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.hpp"
#include "modules/tunnel/quic/stream_buffers.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::quic {

class Connection;

// Touched only on the connection's serial executor.
struct StreamState : std::enable_shared_from_this<StreamState> {
  StreamState(std::int64_t streamId, std::size_t sendCapacity);
  std::int64_t id;

  RecvBuffer recv;
  bool finReceived = false;
  bool readShut = false;  // we told the peer to stop sending
  boost::system::error_code readError;
  std::optional<std::pair<boost::asio::mutable_buffer, IoHandler>> pendingRead;
  // Bytes that arrived straight into the waiting read's buffer; the read
  // completes with them once the packets read together are through.
  std::size_t readFilled = 0;
  bool readDue = false;

  SendBuffer send;
  bool finQueued = false;
  bool finSent = false;
  boost::system::error_code writeError;
  std::optional<std::pair<WriteBuffers, IoHandler>> pendingWrite;
  // A write's completion is queued and its writer has not run yet.
  bool writerResuming = false;

  bool gone = false;  // the QUIC stack has closed it
  Context ctx;
  CancelFunc cancel;

  bool wantsToSend() const {
    return !gone && !writeError && !writerResuming && (send.hasUnsent() || (finQueued && !finSent));
  }
};

class QuicStream : public Stream {
 public:
  QuicStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state);
  // A stream dropped without close() is closed, so its slot is given back.
  ~QuicStream() override;

  void close() override;
  void closeWrite() override;
  // Ends once the sending side is closed here, stopped or reset by the
  // peer, or the connection ends.
  Context context() const override { return ctx_; }
  std::uint64_t streamId() const override { return static_cast<std::uint64_t>(id_); }
  boost::asio::any_io_executor executor() const override;
  void asyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) override;
  void asyncWriteSome(WriteBuffers bufs, IoHandler handler) override;

  // Abrupt ends of one direction with an application error code: the peer
  // is asked to stop sending (STOP_SENDING), or our sending side is reset
  // (RESET_STREAM) and unsent data dropped.
  void cancelRead(std::uint64_t code);
  void cancelWrite(std::uint64_t code);

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> state_;
  std::int64_t id_;
  Context ctx_;
  std::atomic<bool> closed_{false};
};

}  // namespace wendrift::tunnel::quic
