#include "base/tcp_socket.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace wendrift {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct ReadResult {
  boost::system::error_code ec;
  std::string bytes;
};

// A connected loopback pair on one single-threaded loop: `reader` is the
// socket under test, `writer` its peer.
class SocketPair {
 public:
  SocketPair() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    writer.connect(acceptor.local_endpoint());
    reader = TcpSocket(acceptor.accept());
  }

  // A read with room for `room` bytes; nullopt when it did not complete in time.
  std::optional<ReadResult> read(std::size_t room) {
    std::optional<ReadResult> got;
    buf_.assign(room, '\0');
    reader.async_read_some(asio::buffer(buf_), [&](boost::system::error_code ec, std::size_t n) {
      got = ReadResult{ec, buf_.substr(0, n)};
    });
    io_.restart();
    io_.run_for(2s);
    if (!got) reader.cancel();
    return got;
  }

  void send(const std::string& bytes) { asio::write(writer, asio::buffer(bytes)); }

  // Sends once the next read has been waiting for a while.
  void sendLater(std::string bytes) {
    auto t = std::make_shared<asio::steady_timer>(io_, 30ms);
    t->async_wait([this, t, bytes = std::move(bytes)](boost::system::error_code) { send(bytes); });
  }

  // Runs the loop with no read waiting, so that the reactor takes in the
  // readiness of bytes that have arrived.
  void idle() {
    asio::steady_timer t(io_, 30ms);
    t.async_wait([](boost::system::error_code) {});
    io_.restart();
    io_.run();
  }

 private:
  asio::io_context io_{1};
  std::string buf_;

 public:
  TcpSocket reader{io_};
  tcp::socket writer{io_};
};

// After a short read the next read waits for readiness instead of trying
// first; it must still see bytes whenever they arrive.
TEST(TcpSocket, AReadAfterAShortReadGetsTheNextBytesWheneverTheyArrive) {
  enum class Arrival { WhileTheReadWaits, BeforeTheReadWithTheLoopIdle, BeforeTheReadWithTheLoopStopped };
  for (Arrival arrival :
       {Arrival::WhileTheReadWaits, Arrival::BeforeTheReadWithTheLoopIdle, Arrival::BeforeTheReadWithTheLoopStopped}) {
    SCOPED_TRACE(static_cast<int>(arrival));
    SocketPair pair;
    pair.send("abc");
    auto first = pair.read(64);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, "abc");

    if (arrival == Arrival::WhileTheReadWaits) pair.sendLater("defg");
    if (arrival != Arrival::WhileTheReadWaits) pair.send("defg");
    if (arrival == Arrival::BeforeTheReadWithTheLoopIdle) pair.idle();
    auto second = pair.read(64);
    ASSERT_TRUE(second) << "the read missed bytes that had arrived";
    EXPECT_FALSE(second->ec);
    EXPECT_EQ(second->bytes, "defg");
  }
}

TEST(TcpSocket, AReadThatFillsItsBufferLeavesTheRestForTheNextRead) {
  SocketPair pair;
  pair.send("abcdef");
  EXPECT_EQ(pair.read(3).value().bytes, "abc");
  EXPECT_EQ(pair.read(3).value().bytes, "def");
  pair.sendLater("g");
  EXPECT_EQ(pair.read(3).value().bytes, "g");
}

// The peer's end is reported whether it comes after a short read or
// together with the bytes, before any read, on a socket that has already
// read (and so knows what its reads leave behind) or not yet.
TEST(TcpSocket, TheEndAfterAShortReadIsReported) {
  enum class End { AfterTheRead, WithTheBytesOnANewSocket, WithTheBytesAfterEarlierReads };
  for (End end : {End::AfterTheRead, End::WithTheBytesOnANewSocket, End::WithTheBytesAfterEarlierReads}) {
    SCOPED_TRACE(static_cast<int>(end));
    SocketPair pair;
    if (end == End::WithTheBytesAfterEarlierReads) {
      pair.send("x");
      EXPECT_EQ(pair.read(64).value().bytes, "x");
    }
    pair.send("abc");
    if (end != End::AfterTheRead) {
      pair.writer.shutdown(tcp::socket::shutdown_send);
      pair.idle();
    }
    EXPECT_EQ(pair.read(64).value().bytes, "abc");
    if (end == End::AfterTheRead) pair.writer.close();
    auto got = pair.read(64);
    ASSERT_TRUE(got) << "the end went unnoticed";
    EXPECT_EQ(got->ec, asio::error::eof);
  }
}

// A write at once takes what fits and never waits: a full socket is no
// failure, a closed peer is.
TEST(TcpSocket, AWriteNowTakesWhatFitsWithoutWaiting) {
  SocketPair pair;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string body = "hello";
  boost::system::error_code ec;
  const std::vector<asio::const_buffer> pieces = {asio::buffer(head), asio::buffer(body)};
  EXPECT_EQ(pair.reader.writeNow(pieces, ec), head.size() + body.size());
  EXPECT_FALSE(ec);
  std::string got(head.size() + body.size(), '\0');
  asio::read(pair.writer, asio::buffer(got));
  EXPECT_EQ(got, head + body);

  pair.reader.set_option(asio::socket_base::send_buffer_size(4096));
  const std::string bulk(1 << 22, 'x');
  std::size_t sent = pair.reader.writeNow(asio::buffer(bulk), ec);
  EXPECT_FALSE(ec);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, bulk.size());
  // The peer reads nothing: the socket fills up.
  for (int i = 0; i < 1000 && sent > 0 && !ec; ++i) sent = pair.reader.writeNow(asio::buffer(bulk), ec);
  EXPECT_EQ(sent, 0u);
  EXPECT_FALSE(ec);

  pair.writer.set_option(asio::socket_base::linger(true, 0));
  pair.writer.close();  // a reset
  std::this_thread::sleep_for(20ms);
  pair.reader.writeNow(asio::buffer(body), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace wendrift
