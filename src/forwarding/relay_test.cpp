#include "forwarding/relay.hpp"

#include <deque>
#include <string>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <gtest/gtest.h>

namespace wendrift::forwarding {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// A stream that hands out scripted reads (then end of stream) and keeps
// every write apart, so a test sees how a message was cut into writes.
struct ScriptedStream {
  using executor_type = asio::any_io_executor;
  executor_type ex;
  std::deque<std::string> reads;
  std::vector<std::string> writes;

  executor_type get_executor() { return ex; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          error_code ec;
          std::size_t n = 0;
          if (reads.empty()) {
            ec = asio::error::eof;
          } else {
            n = asio::buffer_copy(b, asio::buffer(reads.front()));
            reads.front().erase(0, n);
            if (reads.front().empty()) reads.pop_front();
          }
          asio::post(ex, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          writes.push_back(beast::buffers_to_string(b));
          std::size_t n = writes.back().size();
          asio::post(ex, [h = std::move(handler), n]() mutable { h({}, n); });
        },
        token, b);
  }
};

struct Case {
  const char* name;
  std::vector<std::string> arriving;  // the first piece is read with the head
  std::vector<std::string> writes;    // what goes out, write by write
  std::string body;
};

// The parser's own message goes out again.
asio::awaitable<void> relayOnce(ScriptedStream& from, ScriptedStream& to, Relayed& result, BodyCopy& copy) {
  beast::flat_buffer buf;
  AnswerParser parser;
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(from, buf, parser, detail::kTuple);
  EXPECT_FALSE(ec) << ec.message();
  BodyBlock block;
  result = co_await relayMessage(from, buf, parser, to, parser.get(), copy, block);
}

TEST(Relay, ABodyAlreadyReadGoesOutWithTheHeadAndTheRestAsItArrives) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string head40k = "HTTP/1.1 200 OK\r\nContent-Length: 80000\r\n\r\n";
  const std::vector<Case> cases = {
      {"small body with the head", {head + "hello\n"}, {head + "hello\n"}, "hello\n"},
      {"no body", {"HTTP/1.1 204 No Content\r\n\r\n"}, {"HTTP/1.1 204 No Content\r\n\r\n"}, ""},
      {"body after the head", {head, "hel", "lo\n"}, {head, "hel", "lo\n"}, "hello\n"},
      {"part of the body with the head", {head + "hel", "lo\n"}, {head + "hel", "lo\n"}, "hello\n"},
      {"whole chunked body with the head",
       {chunkedHead + "3\r\nhel\r\n3\r\nlo\n\r\n0\r\n\r\n"},
       {chunkedHead + "6\r\nhello\n\r\n0\r\n\r\n"},
       "hello\n"},
      // Its end, found by a read, has nothing to write.
      {"body until the end, read straight into the block",
       {"HTTP/1.1 200 OK\r\n\r\n", "hel", "lo\n"},
       {"HTTP/1.1 200 OK\r\n\r\n", "hel", "lo\n"},
       "hello\n"},
      // Each kept in the block it was read into, which the next read must
      // not reuse while the piece is on its way out.
      {"large pieces",
       {head40k, std::string(40000, 'a'), std::string(40000, 'b')},
       {head40k, std::string(40000, 'a'), std::string(40000, 'b')},
       std::string(40000, 'a') + std::string(40000, 'b')},
      {"chunks one by one",
       {chunkedHead, "3\r\nhel\r\n", "3\r\nlo\n\r\n", "0\r\n\r\n"},
       {chunkedHead, "3\r\nhel\r\n", "3\r\nlo\n\r\n", "0\r\n\r\n"},
       "hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedStream from{io.get_executor(), {c.arriving.begin(), c.arriving.end()}, {}};
    ScriptedStream to{io.get_executor(), {}, {}};
    Relayed result;
    BodyCopy copy(1 << 20);
    asio::co_spawn(io, relayOnce(from, to, result, copy), asio::detached);
    io.run();
    EXPECT_TRUE(result.ok()) << result.ec.message();
    EXPECT_EQ(to.writes, c.writes);
    EXPECT_EQ(copy.kept().join(), c.body);
  }
}

// A body of known length that ends early is a failed read, not a short
// body, also when it is read straight into the block.
TEST(Relay, ABodyCutShortIsAFailedRead) {
  asio::io_context io;
  ScriptedStream from{io.get_executor(), {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", "hel"}, {}};
  ScriptedStream to{io.get_executor(), {}, {}};
  Relayed result;
  BodyCopy copy(1024);
  asio::co_spawn(io, relayOnce(from, to, result, copy), asio::detached);
  io.run();
  EXPECT_EQ(result.failedAt, RelayStep::Reading);
  EXPECT_EQ(result.ec, http::error::partial_message) << result.ec.message();
  EXPECT_EQ(copy.kept().join(), "hel");
}

// A Connection that only says keep-alive or close is left out of the
// answer's message, and the parser still knows what it said; one that
// names anything else stays for the hop-by-hop removal to read.
TEST(AnswerParser, LeavesOutAConnectionThatNamesNoOtherField) {
  struct ConnectionCase {
    const char* head;
    bool stored;
    bool keepAlive;
  };
  const ConnectionCase cases[] = {
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n", false, true},
      {"HTTP/1.1 200 OK\r\nConnection: Close\r\n", false, false},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n", false, true},
      {"HTTP/1.0 200 OK\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Secret\r\n", true, true},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    AnswerParser parser;
    error_code ec;
    std::string head = std::string(c.head) + "Content-Length: 0\r\n\r\n";
    parser.put(asio::buffer(head), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser.get().count(http::field::connection), c.stored ? 1u : 0u);
    EXPECT_EQ(parser.keep_alive(), c.keepAlive);
  }
}

// A head already in the buffer is parsed without a read; one that is not
// is read piece by piece, and Beast's errors tell an empty end of stream
// from one in the middle of a head.
TEST(ReadHead, ParsesWhatIsBufferedThenReads) {
  struct HeadCase {
    const char* name;
    std::string buffered;
    std::vector<std::string> arriving;
    error_code want;
    std::size_t readsLeft;  // of arriving, none read past the head
    std::string afterHead;  // left in the buffer
  };
  const std::string head = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<HeadCase> cases = {
      {"buffered with the next request", head + "GET /b", {"never read"}, {}, 1, "GET /b"},
      {"split across reads", "GET /a HT", {"TP/1.1\r\nHo", "st: x\r\n\r\nbody"}, {}, 0, "body"},
      {"nothing before the end", "", {}, http::error::end_of_stream, 0, ""},
      {"end in the middle", "GET /a HTTP/1.1\r\n", {}, http::error::partial_message, 0, ""},
      {"malformed", "GET /a HTTP/1.1\r\nBad Field\r\n\r\n", {"never read"}, http::error::bad_field, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedStream from{io.get_executor(), {c.arriving.begin(), c.arriving.end()}, {}};
    beast::flat_buffer buf;
    auto into = buf.prepare(c.buffered.size());
    buf.commit(asio::buffer_copy(into, asio::buffer(c.buffered)));
    http::request_parser<http::buffer_body> parser;
    error_code got = http::error::need_more;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await readHead(from, buf, parser); }, asio::detached);
    io.run();
    EXPECT_EQ(got, c.want) << got.message();
    EXPECT_EQ(from.reads.size(), c.readsLeft);
    if (!c.want) {
      EXPECT_TRUE(parser.is_header_done());
      EXPECT_EQ(parser.get().target(), "/a");
      EXPECT_EQ(beast::buffers_to_string(buf.data()), c.afterHead);
    }
  }
}

}  // namespace
}  // namespace wendrift::forwarding
