#pragma once
// Writes a relayed message as flat buffers: the head serialised once into
// one string, each body piece between its chunk framing when the head asks
// for chunked coding. Beast's serializer hands the head out as one buffer
// per field through nested views, which every write, its system call's
// vector and every partial write walk again: a third of a proxied
// request's instructions went there.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/container/static_vector.hpp>

namespace wendrift::forwarding {

// A field that goes out after a head's own fields without being one of
// them: inserting it into Beast's fields would cost an allocation and a
// search of their tree. Its framing is never one of these.
struct ExtraField {
  std::string_view name, value;
};
using ExtraFields = std::span<const ExtraField>;

// The start line, the fields, the extra fields and the blank line, as Beast
// writes them; true when the message's body is chunked, as Beast's
// chunked() says.
bool appendHead(std::string& out, const boost::beast::http::request_header<>& head, ExtraFields extra = {});
bool appendHead(std::string& out, const boost::beast::http::response_header<>& head, ExtraFields extra = {});

class MessageWriter {
 public:
  using Buffers = boost::container::static_vector<boost::asio::const_buffer, 3>;

  template <bool isRequest, class Body>
  explicit MessageWriter(const boost::beast::http::message<isRequest, Body>& m, ExtraFields extra = {})
      : chunked_(appendHead(prefix_, m, extra)) {}

  // The head alone; the body's pieces follow with writeNow.
  template <class Stream>
  auto writeHead(Stream& to) {
    return send(to, piece(nullptr, 0, false));
  }

  // The head when it has not gone yet, a piece of the body (none with n 0)
  // and, when last, the body's end, as one write: what the stream takes at
  // once goes out now (streams with writeNow: plain TCP and TlsSocket).
  // True when all of it went, or on a failure (ec); otherwise writeRest
  // sends the remainder, awaited.
  template <class Stream>
  bool writeNow(Stream& to, const char* data, std::size_t n, bool last, boost::system::error_code& ec) {
    rest_ = piece(data, n, last);
    ec = {};
    if constexpr (requires { to.writeNow(rest_, ec); }) {
      std::size_t sent = to.writeNow(rest_, ec);
      if (ec) return true;
      dropSent(sent);
      // A TLS stream takes all the bytes, sealed, and may keep records back.
      if constexpr (requires { to.hasUnsentOutput(); })
        if (to.hasUnsentOutput()) return false;
    }
    return rest_.empty();
  }
  template <class Stream>
  auto writeRest(Stream& to) {
    return send(to, rest_);
  }

  // What one write takes; the buffers point into the writer and into data.
  Buffers piece(const char* data, std::size_t n, bool last);

 private:
  // Awaited as (error, bytes) in the same statement, so the buffers still
  // point into live data; deferred spares the frame use_awaitable would make.
  template <class Stream>
  auto send(Stream& to, const Buffers& buffers) {
    return boost::asio::async_write(to, buffers, boost::asio::as_tuple(boost::asio::deferred));
  }

  // Beast's buffers_suffix would do, at about a hundred instructions a request
  // more: a copy of its sequence on every assignment and a walk of it for
  // each question.
  void dropSent(std::size_t n);

  Buffers rest_;  // of the piece writeNow began; a piece holds no empty buffer
  std::string prefix_;  // the head until it went, then a chunk's size line
  bool chunked_;
  bool headSent_ = false;
};

}  // namespace wendrift::forwarding
