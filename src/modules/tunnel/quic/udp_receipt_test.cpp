#include "modules/tunnel/quic/udp_receipt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace wendrift::tunnel::quic {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

struct Receiver {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::socket peer{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::unique_ptr<UdpIo> reader;
  std::vector<std::string> got;
  int wakeups = 0;

  Receiver() {
    socket.non_blocking(true);
    reader = std::make_unique<UdpIo>(socket.native_handle());
  }
  void send(std::size_t n, const std::string& tag) {
    for (std::size_t i = 0; i < n; ++i) peer.send_to(asio::buffer(tag + std::to_string(i)), socket.local_endpoint());
  }
  void receive() {
    socket.async_receive(UdpBatchBuffer(*reader), [this](boost::system::error_code ec, std::size_t messages) {
      if (ec == asio::error::operation_aborted) return;
      ++wakeups;
      deliverWakeup(socket, *reader, messages, [&](const UdpIo::Datagram& d, ngtcp2_tstamp at) {
        EXPECT_NE(at, 0u);
        got.emplace_back(reinterpret_cast<const char*>(d.data), d.len);
      });
      receive();
    });
  }
  // Runs until `want` datagrams came or a second passed.
  void runUntil(std::size_t want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (got.size() < want && std::chrono::steady_clock::now() < until) io.run_for(std::chrono::milliseconds(10));
  }
};

// A read that drained the socket lets the next one wait for readiness
// without trying first; what arrives afterwards must still wake it, in
// batches short and full alike, with everything a wakeup finds read
// before its answer.
TEST(UdpReceiptTest, ArrivalsAfterADrainingReadStillWakeTheNextOne) {
  struct Case {
    std::size_t first, second;
  };
  for (const Case& c : std::vector<Case>{{1, 1}, {3, 2}, {UdpIo::kRxMessages, 1}, {UdpIo::kRxMessages * 3 + 1, 5}}) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    Receiver r;
    r.send(c.first, "a");
    r.receive();
    r.runUntil(c.first);
    ASSERT_EQ(r.got.size(), c.first);
    EXPECT_EQ(r.wakeups, 1) << "one wakeup reads all that was queued";
    r.send(c.second, "b");
    r.runUntil(c.first + c.second);
    ASSERT_EQ(r.got.size(), c.first + c.second);
    EXPECT_EQ(r.got.front(), "a0");
    EXPECT_EQ(r.got.back(), "b" + std::to_string(c.second - 1));
  }
}

// Closing the socket ends the wait without a wakeup.
TEST(UdpReceiptTest, ClosingTheSocketEndsTheWait) {
  Receiver r;
  r.receive();
  r.io.poll();
  r.socket.close();
  r.io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(r.wakeups, 0);
  EXPECT_TRUE(r.got.empty());
}

}  // namespace
}  // namespace wendrift::tunnel::quic
