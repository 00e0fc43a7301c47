#pragma once
// TLS over a TcpSocket with the records kept in this object's own memory:
// OpenSSL opens records from the bytes one socket read brought and seals a
// write's records into one buffer that leaves in one socket write. Asio's
// TLS stream moves every byte through a BIO pair, a copy more each way, and
// walks its engine (error queue, pending counts of the pair) on every step.
//
// One read and one write may be under way at a time, as with any stream;
// every operation must have completed before the socket is destroyed.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "base/tcp_socket.hpp"

typedef struct ssl_st SSL;

namespace wendrift {

class TlsSocket {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = TcpSocket;

  // `readSize`: room for socket bytes, taken in one read; a record at most
  // needs kRecordInput.
  TlsSocket(TcpSocket socket, boost::asio::ssl::context& ctx, std::size_t readSize = kRecordInput);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  TcpSocket& next_layer() { return socket_; }
  SSL* native_handle() const { return ssl_; }
  // The client checks that the certificate names this host (or IP address).
  void verifyHost(const std::string& host);

  // Bytes already taken from the socket, opened or not: a read may complete
  // without the socket.
  bool hasBufferedInput() const;

  // `received` holds what was already read from the socket (a ClientHello
  // looked at before). What the handshake seals leaves before it returns,
  // an alert on failure too.
  async::Task<boost::system::error_code> handshake(boost::asio::ssl::stream_base::handshake_type type,
                                            boost::asio::const_buffer received = {});

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, socket_);
  }

  // Seals the buffers and sends what the socket takes at once, without
  // waiting; returns the bytes taken, all of them unless ec reports a
  // failure. What the socket did not take waits here (hasUnsentOutput)
  // for the next write, which may be a write of nothing. No other write may
  // be under way.
  template <class ConstBuffers>
  std::size_t writeNow(const ConstBuffers& buffers, boost::system::error_code& ec) {
    std::size_t total = 0;
    ec = seal(buffers, total);
    if (!ec) sendNow(ec);
    return ec ? 0 : total;
  }
  bool hasUnsentOutput() const { return sent_ < sending_.size() || !pending_.empty(); }

  // Completes once all of the buffers' bytes went out, sealed, after what
  // an earlier writeNow left.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, token, socket_);
  }

 private:
  struct Bio;
  enum class Step { Start, Reading, Sending, Done };

  template <class MutableBuffers>
  struct ReadOp {
    ReadOp(TlsSocket& s, const MutableBuffers& buffers) : s(s), buffers(buffers) {}
    TlsSocket& s;
    MutableBuffers buffers;
    Step step = Step::Start;
    boost::system::error_code result;
    std::size_t got = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::Start:
          if (s.open(buffers, got, result)) {
            step = Step::Done;
            return boost::asio::post(std::move(self));
          }
          step = Step::Reading;
          return s.socket_.async_read_some(s.inputRoom(), std::move(self));
        case Step::Reading:
          if (ec) return self.complete(ec, 0);
          s.inEnd_ += n;
          if (!s.open(buffers, got, result)) return s.socket_.async_read_some(s.inputRoom(), std::move(self));
          return self.complete(result, got);
        default:
          return self.complete(result, got);
      }
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    WriteOp(TlsSocket& s, const ConstBuffers& buffers) : s(s), buffers(buffers) {}
    TlsSocket& s;
    ConstBuffers buffers;
    Step step = Step::Start;
    std::size_t total = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::Start:
          ec = s.seal(buffers, total);
          if (ec || !s.hasUnsentOutput()) {
            step = Step::Done;
            return boost::asio::post(boost::asio::append(std::move(self), ec));
          }
          step = Step::Sending;
          return s.sendMore(std::move(self));
        case Step::Sending:
          if (ec) {
            s.sendDone();
            return self.complete(ec, 0);
          }
          s.sent_ += n;
          // Also what a read sealed meanwhile (an alert, a key update).
          if (s.sent_ < s.sending_.size() || !s.pending_.empty()) return s.sendMore(std::move(self));
          s.sendDone();
          return self.complete(ec, total);
        default:
          return self.complete(ec, ec ? 0 : total);
      }
    }
  };

  // Opens records into the buffers: false when the socket must be read
  // first. Data comes before a failure, which the next read reports.
  template <class MutableBuffers>
  bool open(const MutableBuffers& buffers, std::size_t& got, boost::system::error_code& ec) {
    bool done = true;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      std::size_t n = 0;
      done = openInto(b, n, ec);
      got += n;
      if (!done || ec || n < b.size()) break;
    }
    if (got > 0) {
      ec = {};
      done = true;
    }
    endOpen();
    return done;
  }

  template <class ConstBuffers>
  boost::system::error_code seal(const ConstBuffers& buffers, std::size_t& total) {
    total = boost::asio::buffer_size(buffers);
    auto first = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    // A small write of several pieces goes as one record.
    if (total <= kRecordPlain && std::next(first) != end && total > 0) {
      std::string& joined = joinBuffer();
      joined.clear();
      for (auto it = first; it != end; ++it) {
        boost::asio::const_buffer b(*it);
        joined.append(static_cast<const char*>(b.data()), b.size());
      }
      return sealBytes(boost::asio::buffer(joined));
    }
    for (auto it = first; it != end; ++it)
      if (auto ec = sealBytes(boost::asio::const_buffer(*it))) return ec;
    return {};
  }

  // One socket write of what is sealed and not yet out; a write the socket
  // took only in part goes on from there.
  template <class Handler>
  void sendMore(Handler&& h) {
    takePendingWhenSent();
    socket_.async_write_some(boost::asio::buffer(sending_) + sent_, std::forward<Handler>(h));
  }

  static constexpr std::size_t kRecordPlain = 16 * 1024;
  // A whole record of the largest size with its header and sealing overhead.
  static constexpr std::size_t kRecordInput = 17 * 1024;
  static std::string& joinBuffer();

  void endOpen();
  bool openInto(boost::asio::mutable_buffer b, std::size_t& n, boost::system::error_code& ec);
  boost::system::error_code sealBytes(boost::asio::const_buffer b);
  boost::asio::mutable_buffer inputRoom();
  // Once sending_ is all out, what was sealed since becomes the next to go.
  void takePendingWhenSent();
  void sendNow(boost::system::error_code& ec);
  void sendDone();
  boost::system::error_code sslError(int ret);

  TcpSocket socket_;
  SSL* ssl_;
  std::size_t readSize_;
  std::unique_ptr<char[]> in_;  // made on the first read
  std::size_t inPos_ = 0, inEnd_ = 0;
  std::string pending_;  // sealed, not yet handed to the socket
  std::string sending_;  // what the write in flight sends, or what writeNow left; else empty
  std::size_t sent_ = 0;  // of sending_
};

}  // namespace wendrift
