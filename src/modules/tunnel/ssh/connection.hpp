#pragma once
// The Asio driver of a Session: it moves bytes between the link and the
// protocol core on one serial executor (the link's) and turns channels into
// Streams. Client and server use it alike.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "modules/tunnel/ssh/session.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::ssh {

class Link;
class Connection;

// One channel seen as a Stream. Reads end with eof once the peer sent EOF
// or closed the channel; its Context ends when the peer closes the channel
// or the connection ends.
class ChannelStream final : public Stream, public std::enable_shared_from_this<ChannelStream> {
 public:
  ChannelStream(std::shared_ptr<Connection> conn, std::uint32_t channelId);
  ~ChannelStream() override;

  void close() override;
  void closeWrite() override;
  Context context() const override { return ctx_; }
  std::uint64_t streamId() const override { return streamId_; }
  void setStreamId(std::uint64_t id) { streamId_ = id; }
  boost::asio::any_io_executor executor() const override;
  void asyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) override;
  void asyncWriteSome(WriteBuffers bufs, IoHandler handler) override;
  std::uint32_t channelId() const { return id_; }
  // Sends a channel request and waits for its answer (false without reply).
  // Coroutines here take their arguments by value and keep temporaries out of
  // co_await expressions: GCC 12 may destroy such temporaries twice.
  Task<bool> request(std::string name, bool wantReply);

 private:
  friend class Connection;
  struct Pending {
    IoHandler handler;
    boost::asio::mutable_buffer buf;
    WriteBuffers cbufs;
    std::uint64_t seq = 0;
  };
  // All below run on the connection's serial executor.
  void serveRead();
  void pumpWrite();
  void onData(ByteView data);
  // Copies queued bytes, then data, into the waiting read; returns what it took of data.
  std::size_t fillRead(ByteView data);
  void onEof();
  void onPeerClosed();
  void onConnectionEnded();
  void failReplies();
  using Slot = std::optional<Pending> ChannelStream::*;
  void start(Slot slot, Pending op, void (ChannelStream::*serve)());
  void finish(Slot slot, boost::system::error_code ec, std::size_t n);

  std::shared_ptr<Connection> conn_;
  std::uint32_t id_;
  std::uint64_t streamId_ = 0;
  Context ctx_;
  CancelFunc cancel_;

  std::deque<Bytes> rx_;
  std::size_t rxOffset_ = 0;
  bool eof_ = false, peerClosed_ = false, closed_ = false, writeClosed_ = false, ended_ = false;
  bool waitingForRoom_ = false;  // in the connection's list of writes held back
  std::optional<Pending> read_, write_;
  std::uint64_t opSeq_ = 0;
  std::deque<boost::asio::any_completion_handler<void(std::exception_ptr, bool)>> replies_;
};

// A channel the peer asked to open, waiting for accept or reject.
struct ChannelOffer {
  std::uint32_t id = 0;
  std::string type;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static std::shared_ptr<Connection> create(std::unique_ptr<Link> link, SessionConfig config);
  ~Connection();

  boost::asio::any_io_executor serial() const { return serial_; }
  std::string remoteAddr() const { return remoteAddr_; }
  Role role() const { return role_; }

  // Version exchange, key exchange and authentication. Cancelling the wait
  // closes the connection. Throws the reason of failure.
  Task<void> handshake();
  // The peer's next channel offer; throws once the connection has ended.
  Task<ChannelOffer> nextOffer();
  std::shared_ptr<ChannelStream> accept(const ChannelOffer& offer);
  void reject(const ChannelOffer& offer, std::uint32_t reason, const std::string& message);
  // Opens a channel and waits for the peer's answer; throws when refused.
  Task<std::shared_ptr<ChannelStream>> openChannel(std::string type);
  // Sends a global request and waits for its answer (false without reply).
  Task<bool> globalRequest(std::string name, bool wantReply);
  // Waits until the connection has ended.
  Task<void> waitEnded();
  // Called once on the serial executor when the connection ends.
  void onEnded(std::function<void()> fn);
  // Ends the connection and every channel on it.
  void close();
  bool ended() const;
  // Facts of the key exchange, for tests.
  Task<Negotiated> negotiated();
  Task<std::size_t> keyExchanges();
  // Starts a key re-exchange.
  void rekey();

 private:
  friend class ChannelStream;
  Connection(std::unique_ptr<Link> link, SessionConfig config);
  void start();
  void readLoop();
  void flush();
  void processEvents();
  void handle(Event& e);
  void end(std::exception_ptr why, bool flushFirst);
  std::exception_ptr endedError() const;
  template <class Sig, class... Args>
  void complete(boost::asio::any_completion_handler<Sig>& h, Args&&... args);
  // Waits for fn(handler), run on the serial executor, to complete the handler.
  template <class Sig, class F>
  auto onSerial(F fn);

  std::unique_ptr<Link> link_;
  boost::asio::any_io_executor serial_;
  Session session_;
  Role role_;
  std::string remoteAddr_;
  // What the link is writing; the session keeps what comes meanwhile.
  OutBytes writing_;
  // A write's small buffers joined into one channel packet.
  Bytes joined_;
  // Streams whose write waits for the output to drain: a finished link
  // write wakes these, not every open stream.
  std::vector<std::weak_ptr<ChannelStream>> waitingForRoom_;
  bool writeInFlight_ = false;
  bool linkClosed_ = false;

  bool started_ = false;
  std::atomic<bool> ended_{false};
  std::exception_ptr endError_;
  bool authenticated_ = false;
  std::optional<boost::asio::any_completion_handler<void(std::exception_ptr)>> handshakeWaiter_;
  std::deque<ChannelOffer> offers_;
  std::optional<boost::asio::any_completion_handler<void(std::exception_ptr, ChannelOffer)>> offerWaiter_;
  std::map<std::uint32_t, boost::asio::any_completion_handler<void(std::exception_ptr, std::shared_ptr<ChannelStream>)>>
      opening_;
  std::map<std::uint32_t, std::weak_ptr<ChannelStream>> streams_;
  std::deque<boost::asio::any_completion_handler<void(std::exception_ptr, bool)>> globalReplies_;
  std::vector<boost::asio::any_completion_handler<void()>> endWaiters_;
  std::vector<std::function<void()>> endCallbacks_;
};

}  // namespace wendrift::tunnel::ssh
