#include "modules/tunnel/quic/udp_io.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace wendrift::tunnel::quic {

namespace {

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
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 1;
    return -1;
  }
}

}  // namespace

bool sendDatagrams(int fd, const sockaddr* dest, socklen_t destLen, const std::uint8_t* data, std::size_t len,
                   std::size_t segment, bool& gso) {
  if (gso || segment >= len) {
    int rv = sendOne(fd, dest, destLen, data, len, gso ? segment : 0);
    if (rv == 0) return true;
    if (rv == 1) return false;
    if (!gso || segment >= len) return true;  // lost on the way: QUIC retransmits
    gso = false;
  }
  // One datagram at a time. A partial batch that would block is reported as
  // sent: the rest counts as lost and is retransmitted.
  for (std::size_t off = 0; off < len; off += segment) {
    std::size_t n = std::min(segment, len - off);
    int rv = sendOne(fd, dest, destLen, data + off, n, 0);
    if (rv == 1) return off != 0;
  }
  return true;
}

void tuneSocketBuffers(int fd) {
  int size = 8 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace wendrift::tunnel::quic
