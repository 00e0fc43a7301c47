#pragma once
// Drives one ngtcp2 connection from Asio: packets in and out, the expiry
// timer, stream buffers and flow-control credit. Everything touching the
// ngtcp2 state runs on the connection's serial executor (its one-thread loop,
// or a strand elsewhere); public calls post there.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "modules/tunnel/quic/datagram_sink.hpp"
#include "modules/tunnel/quic/packet_protection.hpp"
#include "modules/tunnel/quic/settings.hpp"
#include "modules/tunnel/quic/tls_session.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::quic {

struct StreamState;
struct Callbacks;
struct CallbackImpl;

// A socket address as ngtcp2 wants it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

struct PathAddresses {
  SocketAddress local;
  SocketAddress remote;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using StreamHandler = boost::asio::any_completion_handler<void(std::exception_ptr, std::shared_ptr<Stream>)>;
  using DoneHandler = boost::asio::any_completion_handler<void(std::exception_ptr)>;

  // Throws Error when ngtcp2 refuses the set-up.
  static std::shared_ptr<Connection> client(boost::asio::any_io_executor serial, PathAddresses path,
                                            std::unique_ptr<TlsSession> tls, std::shared_ptr<DatagramSink> sink,
                                            const QuicSettings& settings);
  // For the first Initial packet of a new connection (hd from ngtcp2_accept).
  static std::shared_ptr<Connection> server(boost::asio::any_io_executor serial, PathAddresses path,
                                            const ngtcp2_pkt_hd& hd, std::unique_ptr<TlsSession> tls,
                                            std::shared_ptr<DatagramSink> sink, const QuicSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const boost::asio::any_io_executor& executor() const { return serial_; }

  // On the serial executor: sends the first flight (client) or takes a datagram
  // received by `at` (the time base of Callbacks::now()).
  void start();
  void onDatagram(const std::uint8_t* data, std::size_t len, std::uint8_t ecn, ngtcp2_tstamp at);

  // From any thread.
  Task<void> handshake();
  Task<std::shared_ptr<Stream>> openStream();
  Task<std::shared_ptr<Stream>> acceptStream();
  // Closes with an application error code; the peer is told.
  void close(std::uint64_t code, std::string reason);
  bool closed() const { return closedFlag_.load(); }
  // Why the connection ended, once it has.
  std::string closeReason() const;
  std::string remoteAddr() const { return remoteText_; }
  // For tests: starts a key update; the packet protection's tally (waits
  // for the connection's executor, so never call it from there).
  void updateKeys();
  PacketProtection::Tally protectionTally();

  // Used by QuicStream, from any thread.
  void streamRead(std::shared_ptr<StreamState> s, boost::asio::mutable_buffer buf, IoHandler h);
  void streamWrite(std::shared_ptr<StreamState> s, WriteBuffers bufs, IoHandler h);
  void streamCloseWrite(std::shared_ptr<StreamState> s);
  void streamClose(std::shared_ptr<StreamState> s);
  void streamCancel(std::shared_ptr<StreamState> s, bool readSide, std::uint64_t code);

 private:
  friend struct Callbacks;
  friend struct CallbackImpl;
  template <class Sig>
  struct Waiter {
    std::uint64_t id;
    boost::asio::any_completion_handler<Sig> handler;
  };

  Connection(boost::asio::any_io_executor serial, PathAddresses path, std::unique_ptr<TlsSession> tls,
             std::shared_ptr<DatagramSink> sink, const QuicSettings& settings);
  void init(bool server, const ngtcp2_pkt_hd* hd);

  // I/O.
  void scheduleFlush();
  void flush();
  bool transmit(const std::uint8_t* data, std::size_t len, std::size_t segment, std::uint8_t ecn);
  void resumeTransmit();
  void armTimer();
  void onExpiry();
  void onLibError(int rv);
  void sendClose(const ngtcp2_connection_close_error& ccerr);
  void terminate(std::string reason);

  // Streams (connection_streams.cpp).
  std::shared_ptr<StreamState> addStream(std::int64_t id);
  std::shared_ptr<Stream> wrap(const std::shared_ptr<StreamState>& s);
  void tryOpen(StreamHandler h, std::uint64_t waiter);
  void retryOpeners();
  template <class Buffer>
  void parkIo(std::shared_ptr<StreamState> s, std::optional<std::pair<Buffer, IoHandler>> StreamState::*which,
              Buffer buf, IoHandler h, void (Connection::*serve)(StreamState&));
  void serveRead(StreamState& s);
  void serveDueReads();
  // A cancelled read hands back the bytes that arrived into its buffer.
  void unfillRead(StreamState& s);
  void serveWrite(StreamState& s);
  void giveCredit(StreamState& s, std::size_t n);
  // What a write to s may add to its send buffer now.
  std::size_t sendRoom(const StreamState& s) const;
  void dropUnsent(StreamState& s);
  void endStream(StreamState& s);
  void failStreams();
  // Events from the QUIC stack (called inside ngtcp2; never re-enter it
  // beyond what the callbacks allow).
  void onHandshakeCompleted();
  void onStreamOpen(std::int64_t id);
  void onStreamData(StreamState* s, std::int64_t id, const std::uint8_t* data, std::size_t len, bool fin);
  void onAcked(StreamState* s, std::size_t n);
  void onStreamClose(std::int64_t id, StreamState* s);
  void onStreamReset(StreamState* s);
  // Ties an operation's cancellation to its waiter in q before the operation
  // is posted to the serial executor: a cancellation emitted on the way there
  // would otherwise find no handler and be lost. Called where the operation
  // starts, with the slot of the handler as it will be parked (wrapping a
  // handler in any_completion_handler puts a slot of its own in front); the
  // id goes to park.
  template <class Sig>
  std::uint64_t watchCancellation(std::deque<Waiter<Sig>>& q, boost::asio::cancellation_slot slot);
  template <class Sig>
  void park(std::deque<Waiter<Sig>>& q, boost::asio::any_completion_handler<Sig> h, std::uint64_t id);
  template <class Sig>
  void cancelWaiter(std::deque<Waiter<Sig>>& q, std::uint64_t id);

  boost::asio::any_io_executor serial_;
  PathAddresses path_;
  std::string remoteText_;
  std::unique_ptr<TlsSession> tls_;
  std::shared_ptr<DatagramSink> sink_;
  QuicSettings settings_;
  ngtcp2_crypto_conn_ref connRef_{};
  PacketProtection protection_;
  ngtcp2_conn* conn_ = nullptr;
  bool isServer_ = false;

  boost::asio::steady_timer timer_;
  std::uint64_t timerAt_ = UINT64_MAX;  // where timer_ waits; UINT64_MAX: it does not
  bool expiryPosted_ = false;           // an expiry already due is on its way
  bool flushScheduled_ = false;
  bool txBlocked_ = false;
  std::vector<std::uint8_t> txbuf_;
  struct QueuedBatch {
    std::vector<std::uint8_t> bytes;
    std::size_t segment;
    std::uint8_t ecn;
  };
  std::deque<QueuedBatch> txQueue_;

  bool handshakeDone_ = false;
  std::string localFailure_;  // set by a callback that refuses the handshake
  std::uint8_t localAlert_ = 0;
  bool closed_ = false;
  std::atomic<bool> closedFlag_{false};
  mutable std::mutex reasonMu_;
  std::string closeReason_;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::size_t sendBuffered_ = 0;  // in all streams' send buffers
  std::vector<std::int64_t> dueReads_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::atomic<std::uint64_t> nextWaiterId_{1};
  std::deque<Waiter<void(std::exception_ptr)>> handshakeWaiters_;
  std::deque<Waiter<void(std::exception_ptr, std::shared_ptr<Stream>)>> acceptWaiters_;
  std::deque<Waiter<void(std::exception_ptr, std::shared_ptr<Stream>)>> openWaiters_;
};

}  // namespace wendrift::tunnel::quic
