#pragma once
// The steps of one HTTP/1.1 exchange with a local target, on any pair of
// Beast streams: a message streamed piece by piece from one side to the
// other, and the head of the target's answer. The callers keep what
// differs: where the request comes from and what a failure answers.

#include <cstddef>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "base/http_parser.hpp"
#include "forwarding/body_block.hpp"
#include "forwarding/body_copy.hpp"
#include "forwarding/message_writer.hpp"

namespace wendrift::forwarding {

// A relayed answer's Connection that only says keep-alive or close names no
// other field and never goes on, so it is not stored: the parser's own
// keep_alive() still tells what it said.
struct WithoutPlainConnection {
  static bool keeps(boost::beast::http::field name, boost::beast::string_view value) {
    if (name != boost::beast::http::field::connection) return true;
    for (auto token : boost::beast::http::token_list(value))
      if (!boost::beast::iequals(token, "keep-alive") && !boost::beast::iequals(token, "close")) return true;
    return false;
  }
};
using AnswerParser = InPlaceBodyParser<false, WithoutPlainConnection>;

// The status an exchange is counted with when its client left before the
// target answered; nothing is written then.
inline constexpr int kStatusClientGone = 499;

namespace detail {
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
inline constexpr auto kDeferredTuple = boost::asio::as_tuple(boost::asio::deferred);

// An operation of (error, bytes) started by start(handler) and awaited as
// (error, bytes) without a coroutine frame of its own, which use_awaitable
// makes for every operation. start hands a plain handler on, so streams
// that know only the older tokens (Beast's) take part too; it runs as the
// awaiting coroutine suspends. g++ 12 may bind a lambda's capture of a
// coroutine parameter to the caller's copy, so start captures locals only.
template <class Start>
auto awaitBytes(Start start) {
  return boost::asio::async_initiate<const decltype(kDeferredTuple)&, void(boost::system::error_code, std::size_t)>(
      std::move(start), kDeferredTuple);
}
}  // namespace detail

// Room a read buffer needs for the body still to come: a short body of
// known length gets only its size, so a small exchange costs no bulk
// allocation; without room Beast would move 512 bytes a read.
template <bool isRequest>
std::size_t readRoom(const boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& p) {
  if (p.is_done()) return 0;
  if (auto left = p.content_length_remaining()) return std::min<std::size_t>(kBodyBlock, *left);
  return kBodyBlock;
}

namespace detail {
// Reads a piece of a body that is not chunked straight into block, and
// parses it there; Beast's read would put it in buf and copy it over.
template <class Stream, class Parser>
boost::asio::awaitable<std::size_t> readPieceInPlace(Stream& s, Parser& p, BodyBlock& block,
                                                     boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  Stream* stream = &s;
  const auto into = boost::asio::buffer(block.data(), readRoom(p));
  auto read = [stream, into](auto h) { stream->async_read_some(into, std::move(h)); };
  auto [e, n] = co_await awaitBytes(read);
  p.get().body().data = block.data();
  p.get().body().size = block.size();
  if (e == boost::asio::error::eof) {
    // As Beast's read: the end completes a body that runs until it, and
    // cuts any other.
    p.put_eof(ec);
    co_return 0;
  }
  if (e) {
    ec = e;
    co_return 0;
  }
  p.put(boost::asio::buffer(block.data(), n), ec);
  if (ec == http::error::need_buffer) ec = {};
  co_return ec ? 0 : block.size() - p.get().body().size;
}
}  // namespace detail

// Reads the next piece of a body into block; 0 once the body is complete.
template <class Stream, class Buffer, class Parser>
boost::asio::awaitable<std::size_t> readPiece(Stream& s, Buffer& buf, Parser& p, BodyBlock& block,
                                              boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if constexpr (requires { Parser::kTakesBodyInPlace; }) {
    if (buf.size() == 0 && !p.is_done() && !p.chunked()) {
      std::size_t n = co_await detail::readPieceInPlace(s, p, block, ec);
      co_return n;
    }
  }
  Stream* stream = &s;
  Buffer* buffer = &buf;
  auto* parser = &p;
  buf.reserve(readRoom(p));
  while (!p.is_done()) {
    p.get().body().data = block.data();
    p.get().body().size = block.size();
    auto read = [stream, buffer, parser](auto h) { http::async_read_some(*stream, *buffer, *parser, std::move(h)); };
    auto [e, n] = co_await detail::awaitBytes(read);
    if (e == http::error::need_buffer) e = {};
    if (e) {
      ec = e;
      co_return 0;
    }
    // A read that parsed only a chunk header gives no bytes yet.
    std::size_t got = block.size() - p.get().body().size;
    if (got > 0) co_return got;
  }
  co_return 0;
}

// Parses the part of a body that is already in buf into block, without a
// read; 0 when nothing of it is buffered yet.
template <class Buffer, bool isRequest>
std::size_t takeBuffered(Buffer& buf, boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& p,
                         BodyBlock& block, boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  p.get().body().data = block.data();
  p.get().body().size = block.size();
  // One put may stop at a chunk's header, so it goes on while it moves.
  while (!p.is_done() && buf.size() > 0 && p.get().body().size > 0) {
    std::size_t used = p.put(buf.data(), ec);
    buf.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
    if (ec || used == 0) break;
  }
  return block.size() - p.get().body().size;
}

// Where a relayed message stopped.
enum class RelayStep { Done, WritingHead, Reading, WritingBody };

struct Relayed {
  boost::system::error_code ec;
  RelayStep failedAt = RelayStep::Done;
  bool ok() const { return failedAt == RelayStep::Done; }
};

// Writes out's head with extra after its fields, then streams the body
// parser reads from `from` as it arrives; every body byte passes copy. out
// may be the parser's own message.
// The part of the body already read goes out with the head in one write
// (one TLS record for a small answer). A head write that fails never took
// body bytes, so a caller may send the message again.
template <class From, class Buffer, class Parser, class To, bool isRequest>
boost::asio::awaitable<Relayed> relayMessage(From& from, Buffer& fromBuf, Parser& parser, To& to,
                                             boost::beast::http::message<isRequest, boost::beast::http::buffer_body>& out,
                                             BodyCopy& copy, BodyBlock& block, ExtraFields extra = {}) {
  namespace http = boost::beast::http;
  boost::system::error_code pec;
  std::size_t n = takeBuffered(fromBuf, parser, block, pec);
  MessageWriter writer{out, extra};
  if (pec) {
    auto [hec, hn] = co_await writer.writeHead(to);
    if (hec) co_return Relayed{hec, RelayStep::WritingHead};
    co_return Relayed{pec, RelayStep::Reading};
  }
  RelayStep writing = n ? RelayStep::WritingBody : RelayStep::WritingHead;
  boost::system::error_code rec;
  // With none of the body at hand the head goes out at once: the other
  // side may answer it (an early 401) before the body arrives.
  if (n == 0 && !parser.is_done()) {
    auto [hec, hn] = co_await writer.writeHead(to);
    if (hec) co_return Relayed{hec, RelayStep::WritingHead};
    writing = RelayStep::WritingBody;
    n = co_await readPiece(from, fromBuf, parser, block, rec);
    if (rec) co_return Relayed{rec, RelayStep::Reading};
  }
  for (;;) {
    // The copy may take the block itself: the piece stays where it is, in
    // the copy's keeping, until the write is through.
    const char* piece = block.data();
    keepPiece(copy, block, n);
    bool last = parser.is_done();
    boost::system::error_code wec;
    if (!writer.writeNow(to, piece, n, last, wec)) {
      auto [e, wn] = co_await writer.writeRest(to);
      wec = e;
    }
    if (wec) co_return Relayed{wec, writing};
    if (last) co_return Relayed{};
    writing = RelayStep::WritingBody;
    n = co_await readPiece(from, fromBuf, parser, block, rec);
    if (rec) co_return Relayed{rec, RelayStep::Reading};
  }
}

// Reads the rest of a body into copy until the copy is full, the body ends
// or a read fails.
template <class Stream, class Buffer, class Parser>
boost::asio::awaitable<void> drainBody(Stream& s, Buffer& buf, Parser& p, BodyCopy& copy) {
  BodyBlock block;
  while (!copy.exceeded()) {
    boost::system::error_code ec;
    std::size_t n = co_await readPiece(s, buf, p, block, ec);
    if (ec || n == 0) break;
    keepPiece(copy, block, n);
  }
}

// Reads until the parser has its head, parsing what buf already holds
// first. Beast's read of a head that is already buffered completes through
// a post, one more turn of the loop for every kept-alive request; the errors
// are Beast's: end_of_stream when the stream ended before any byte of it.
template <class Stream, class Buffer, bool isRequest>
boost::asio::awaitable<boost::system::error_code> readHead(Stream& s, Buffer& buf,
                                                           boost::beast::http::basic_parser<isRequest>& p) {
  namespace http = boost::beast::http;
  Stream* stream = &s;
  boost::system::error_code ec;
  for (;;) {
    while (buf.size() > 0 && !p.is_header_done()) {
      std::size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) co_return ec;
    }
    if (p.is_header_done()) co_return ec;
    std::size_t room = boost::beast::read_size(buf, kBodyBlock);
    if (room == 0) co_return http::error::buffer_overflow;
    auto read = [stream, into = buf.prepare(room)](auto h) { stream->async_read_some(into, std::move(h)); };
    auto [rec, n] = co_await detail::awaitBytes(read);
    buf.commit(n);
    if (rec == boost::asio::error::eof) {
      if (!p.got_some()) co_return http::error::end_of_stream;
      p.put_eof(ec);
      co_return ec;
    }
    if (rec) co_return rec;
  }
}

// Reads the head of the target's answer into parser, passing over interim
// answers other than a switch of protocols. An answer to HEAD has no body.
template <class Target, class Buffer>
boost::asio::awaitable<boost::system::error_code> readAnswerHead(Target& t, Buffer& buf,
                                                                 std::optional<AnswerParser>& parser,
                                                                 bool headRequest) {
  namespace http = boost::beast::http;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);
    if (headRequest) parser->skip(true);
    boost::system::error_code ec = co_await readHead(t, buf, *parser);
    if (ec) co_return ec;
    auto code = parser->get().result_int();
    if (code < 100 || code >= 200 || code == 101) co_return boost::system::error_code{};
  }
}

}  // namespace wendrift::forwarding
