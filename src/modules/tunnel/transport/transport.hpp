#pragma once
// The edge transport contract: one connection to one edge server carrying
// any number of bidirectional byte streams. QUIC and SSH-over-TLS both
// implement it; the edge connection and racer never look below it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.hpp"

namespace wendrift::tunnel {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

// The buffers of one write, in order, without the empty ones. As with
// Asio's own sockets, a write looks at no more than kMax of them; it reports
// the bytes it took, which may be fewer than size().
class WriteBuffers {
 public:
  static constexpr std::size_t kMax = 64;
  WriteBuffers() = default;
  template <class ConstBuffers>
  explicit WriteBuffers(const ConstBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && list_.size() < kMax; ++it) {
      boost::asio::const_buffer b(*it);
      if (!b.size()) continue;
      list_.push_back(b);
      bytes_ += b.size();
    }
  }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  std::size_t count() const { return list_.size(); }
  // Bytes in all buffers.
  std::size_t size() const { return bytes_; }

 private:
  boost::container::small_vector<boost::asio::const_buffer, 4> list_;
  std::size_t bytes_ = 0;
};

// One bidirectional stream. Reads end with boost::asio::error::eof once the
// peer has finished sending.
class Stream {
 public:
  virtual ~Stream() = default;
  // Ends the stream in both directions.
  virtual void close() = 0;
  // Ends the sending direction only; reading goes on.
  virtual void closeWrite() = 0;
  // Tied to the stream; per transport (see each implementation).
  virtual Context context() const = 0;
  virtual std::uint64_t streamId() const = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
  // Completion-handler primitives behind AsyncStream below.
  virtual void asyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) = 0;
  // Takes the buffers as one write: a head and its body leave together.
  virtual void asyncWriteSome(WriteBuffers bufs, IoHandler handler) = 0;
};

// A Stream seen as an Asio AsyncReadStream/AsyncWriteStream, so Beast's
// parser and serializer and asio::async_read/write work on it.
class AsyncStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  explicit AsyncStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  executor_type get_executor() const { return s_->executor(); }
  Stream& stream() const { return *s_; }

  // The initiations hold a plain pointer (this object keeps the stream):
  // GCC 12 can destroy a temporary of a co_await expression twice.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = s_.get()](auto handler, boost::asio::mutable_buffer b) { s->asyncReadSome(b, std::move(handler)); }, token,
        firstNonEmpty(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = s_.get()](auto handler, WriteBuffers b) { s->asyncWriteSome(std::move(b), std::move(handler)); }, token,
        WriteBuffers(buffers));
  }

 private:
  template <class B>
  static boost::asio::mutable_buffer firstNonEmpty(const B& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::mutable_buffer(*it).size()) return *it;
    return {};
  }
  std::shared_ptr<Stream> s_;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Waits for the next stream opened by the edge, or throws when the
  // transport ends or ctx ends.
  virtual Task<std::shared_ptr<Stream>> acceptStream(const Context& ctx) = 0;
  // Ends the connection and every stream on it.
  virtual void close() = 0;
  virtual void closeWithError(std::uint64_t code, const std::string& reason) = 0;
  virtual Task<std::shared_ptr<Stream>> openStream(const Context& ctx) = 0;
  // "host:port" of the edge as connected.
  virtual std::string remoteAddr() const = 0;
  // "quic" or "ssh".
  virtual std::string type() const = 0;
};

// (context, "host:port", account key, development mode) -> transport.
using DialFunc = std::function<Task<std::shared_ptr<Transport>>(const Context& ctx, const std::string& address,
                                                                const std::string& accountKey, bool devMode)>;

}  // namespace wendrift::tunnel
