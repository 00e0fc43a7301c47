/*
 * Moves QUIC packets through one UDP socket in batches, using kernel offloads where they work.
 * send() hands the kernel one large buffer to cut into packets and falls back to one call per
 * packet once that fails. readBatch() fills a reusable set of buffers and notes each message's
 * packet size and ECN mark; message() and segmentOf() then expose them so deliver() can split
 * merged packets. Those views last until the next readBatch(), which overwrites the buffers.
 */
#include "modules/tunnel/quic/udp_io.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// These are the Linux values, for system headers that do not define them.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace wendrift::tunnel::quic {

namespace {

constexpr std::size_t kRxBuffer = 65536;  // the largest GRO aggregate
// A request the kernel may cap at its own limit.
constexpr int kSocketBuffer = 8 * 1024 * 1024;

// 0 sent, 1 would block, -1 other failure.
int sendOne(int fd, const sockaddr* dest, socklen_t destLen, const std::uint8_t* data, std::size_t len,
            std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(dest);
  msg.msg_namelen = dest ? destLen : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  // Attaches the packet size when there is something to cut: 3000 bytes with segment 1200 leave as
  // 1200, 1200 and 600.
  if (segment && segment < len) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  for (;;) {
    if (sendmsg(fd, &msg, 0) >= 0) return 0;
    if (errno == EINTR) continue;
    // ENOBUFS means a queue is full for now, so it is reported like a socket that would block.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 1;
    return -1;
  }
}

// Ignores failure on purpose of its callers' needs: without an option such as GRO, packets still
// flow one by one.
void setOption(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

std::size_t gsoSegmentsFor(std::size_t segment) {
  // For 1200-byte packets this gives 54; for 1000 it would be 65 and is held to 64. Zero is
  // treated as one, and a packet above the byte limit still yields 1.
  return std::clamp<std::size_t>(kMaxGsoBytes / std::max<std::size_t>(segment, 1), 1, kMaxGsoSegments);
}

struct UdpIo::RxBatch {
  // Left uninitialised: pages are only touched when datagrams arrive.
  std::unique_ptr<std::uint8_t[]> data{new std::uint8_t[kRxMessages * kRxBuffer]};
  mmsghdr msgs[kRxMessages];
  iovec iovs[kRxMessages];
  sockaddr_storage from[kRxMessages];
  // Room for two control messages per packet batch: the GRO size and the ECN mark.
  alignas(cmsghdr) char control[kRxMessages][CMSG_SPACE(sizeof(int)) * 2];
  std::size_t segment[kRxMessages];
  std::uint8_t ecn[kRxMessages];
};

UdpIo::UdpIo(int fd) : fd_(fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) v6_ = local.ss_family == AF_INET6;
  setOption(fd, SOL_SOCKET, SO_RCVBUF, kSocketBuffer);
  setOption(fd, SOL_SOCKET, SO_SNDBUF, kSocketBuffer);
  setOption(fd, IPPROTO_UDP, UDP_GRO, 1);
  if (v6_)
    setOption(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
  else
    setOption(fd, IPPROTO_IP, IP_RECVTOS, 1);
}

UdpIo::~UdpIo() = default;

void UdpIo::setEcn(std::uint8_t ecn) {
  // Skips a system call when the mark is unchanged, the usual case between consecutive sends.
  if (ecn == ecn_) return;
  ecn_ = ecn;
  if (v6_)
    setOption(fd_, IPPROTO_IPV6, IPV6_TCLASS, ecn);
  else
    setOption(fd_, IPPROTO_IP, IP_TOS, ecn);
}

bool UdpIo::send(const sockaddr* dest, socklen_t destLen, const std::uint8_t* data, std::size_t len,
                 std::size_t segment, std::uint8_t ecn) {
  setEcn(ecn);
  if (gso_ || segment >= len) {
    int rv = sendOne(fd_, dest, destLen, data, len, gso_ ? segment : 0);
    if (rv == 0) return true;
    if (rv == 1) return false;
    if (!gso_ || segment >= len) return true;  // lost on the way: QUIC retransmits
    // A hard failure of a segmented send counts as refusal; the same bytes then go out again
    // below, and later calls start there.
    gso_ = false;
  }
  // One datagram at a time. A partial batch that would block is reported as
  // sent: the rest counts as lost and is retransmitted.
  for (std::size_t off = 0; off < len; off += segment) {
    std::size_t n = std::min(segment, len - off);
    int rv = sendOne(fd_, dest, destLen, data + off, n, 0);
    if (rv == 1) return off != 0;
  }
  return true;
}

int UdpIo::readBatch() {
  if (!rx_) rx_ = std::make_unique<RxBatch>();
  auto& b = *rx_;
  for (std::size_t i = 0; i < kRxMessages; ++i) {
    b.iovs[i] = iovec{b.data.get() + i * kRxBuffer, kRxBuffer};
    msghdr& m = b.msgs[i].msg_hdr;
    // Rebuilt before each read because the kernel overwrites the name and control lengths with
    // what it delivered.
    m = msghdr{};
    m.msg_name = &b.from[i];
    m.msg_namelen = sizeof b.from[i];
    m.msg_iov = &b.iovs[i];
    m.msg_iovlen = 1;
    m.msg_control = b.control[i];
    m.msg_controllen = sizeof b.control[i];
  }
  int n;
  do {
    n = recvmmsg(fd_, b.msgs, kRxMessages, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  for (int i = 0; i < n; ++i) {
    msghdr& m = b.msgs[i].msg_hdr;
    // Without a GRO control message the whole message is one datagram, so its length serves as the
    // segment.
    b.segment[i] = b.msgs[i].msg_len;
    b.ecn[i] = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        if (size > 0) b.segment[i] = static_cast<std::size_t>(size);
      } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TOS) {
        // IPv4 delivers the mark as a single byte, whereas IPv6 below delivers an int.
        b.ecn[i] = *CMSG_DATA(cm) & IPTOS_ECN_MASK;
      } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_TCLASS) {
        int tclass = 0;
        std::memcpy(&tclass, CMSG_DATA(cm), sizeof tclass);
        b.ecn[i] = static_cast<std::uint8_t>(tclass & IPTOS_ECN_MASK);
      }
    }
  }
  return n;
}

UdpIo::Datagram UdpIo::message(std::size_t i) const {
  const auto& b = *rx_;
  return Datagram{reinterpret_cast<const sockaddr*>(&b.from[i]), b.msgs[i].msg_hdr.msg_namelen,
                  static_cast<const std::uint8_t*>(b.iovs[i].iov_base), b.msgs[i].msg_len, b.ecn[i]};
}

// At least 1, because deliver() advances by this value.
std::size_t UdpIo::segmentOf(std::size_t i) const { return std::max<std::size_t>(rx_->segment[i], 1); }

}  // namespace wendrift::tunnel::quic
