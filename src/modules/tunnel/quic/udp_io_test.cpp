#include "modules/tunnel/quic/udp_io.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendrift::tunnel::quic {
namespace {

// A non-blocking UDP socket on an ephemeral loopback port.
struct LoopbackSocket {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  LoopbackSocket() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~LoopbackSocket() { close(fd); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

struct Received {
  std::string bytes;
  std::uint8_t ecn;
  std::uint16_t fromPort;
};

// Reads until `want` datagrams came (or 5 s passed with nothing new).
std::vector<Received> receiveAll(UdpIo& io, int fd, std::size_t want) {
  std::vector<Received> got;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    while (io.receive([&](const UdpIo::Datagram& d) {
      got.push_back({std::string(reinterpret_cast<const char*>(d.data), d.len), d.ecn,
                     ntohs(reinterpret_cast<const sockaddr_in*>(d.from)->sin_port)});
    })) {
    }
  }
  return got;
}

std::string packet(std::size_t len, char fill) { return std::string(len, fill); }

// Segmented sends come back as the datagrams they were made of, whether
// the kernel hands them over as one GRO aggregate or one by one, with the
// sender's address and ECN mark; several sends are taken by batched reads.
TEST(UdpIoTest, SegmentedSendsArriveAsTheirDatagramsWithAddressAndEcn) {
  LoopbackSocket a, b;
  UdpIo sender(a.fd), receiver(b.fd);
  struct Batch {
    std::vector<std::string> packets;  // all but the last of one size
    std::uint8_t ecn;
  };
  const std::vector<Batch> batches = {
      {{packet(1200, 'a'), packet(1200, 'b'), packet(1200, 'c'), packet(300, 'd')}, 2},  // ECT(0)
      {{packet(1444, 'e')}, 0},
      {{packet(1000, 'f'), packet(1000, 'g')}, 1},  // ECT(1)
  };
  std::vector<Received> expected;
  for (int round = 0; round < 10; ++round) {
    for (const auto& batch : batches) {
      std::string bytes;
      for (const auto& p : batch.packets) {
        bytes += p;
        expected.push_back({p, batch.ecn, ntohs(a.addr.sin_port)});
      }
      ASSERT_TRUE(sender.send(b.sa(), sizeof b.addr, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                              batch.packets.front().size(), batch.ecn));
    }
  }
  auto got = receiveAll(receiver, b.fd, expected.size());
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, expected[i].bytes) << "datagram " << i;
    EXPECT_EQ(got[i].ecn, expected[i].ecn) << "datagram " << i;
    EXPECT_EQ(got[i].fromPort, expected[i].fromPort) << "datagram " << i;
  }
  EXPECT_FALSE(receiver.receive([](const UdpIo::Datagram&) { FAIL() << "nothing was left to read"; }));
}

}  // namespace
}  // namespace wendrift::tunnel::quic
