#pragma once
// Datagram sending with UDP generic segmentation offload where the kernel
// has it, and socket set-up for bulk traffic.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace wendrift::tunnel::quic {

inline constexpr std::size_t kMaxGsoSegments = 16;

// Sends packets of segment bytes (the last may be shorter) to dest, or to
// the connected peer when dest is null. Turns gso off for good when the
// kernel refuses it. False when the socket would block.
bool sendDatagrams(int fd, const sockaddr* dest, socklen_t destLen, const std::uint8_t* data, std::size_t len,
                   std::size_t segment, bool& gso);

// Larger kernel buffers so bursts are not dropped at the socket.
void tuneSocketBuffers(int fd);

}  // namespace wendrift::tunnel::quic
