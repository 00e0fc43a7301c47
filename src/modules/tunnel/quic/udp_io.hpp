#pragma once
// Packet I/O of one UDP socket for QUIC: segmentation offload (GSO) on
// sends, recvmmsg with receive offload (GRO) on receipt, and the ECN marks
// of both directions, each where the kernel has it.

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace wendrift::tunnel::quic {

// What one segmented send may carry: the datagrams share one IP packet's
// length limit.
inline constexpr std::size_t kMaxGsoBytes = 65000;
inline constexpr std::size_t kMaxGsoSegments = 64;

// Packets a send of segment-byte packets may batch.
std::size_t gsoSegmentsFor(std::size_t segment);

class UdpIo {
 public:
  // Tunes fd (a non-blocking UDP socket the caller owns and keeps open):
  // larger kernel buffers, GRO, ECN marks reported on receipt.
  explicit UdpIo(int fd);
  ~UdpIo();
  UdpIo(const UdpIo&) = delete;
  UdpIo& operator=(const UdpIo&) = delete;

  // Sends packets of segment bytes (the last may be shorter) with the ECN
  // codepoint ecn, to dest or to the connected peer when dest is null.
  // Turns GSO off for good when the kernel refuses it. False when the
  // socket would block.
  bool send(const sockaddr* dest, socklen_t destLen, const std::uint8_t* data, std::size_t len, std::size_t segment,
            std::uint8_t ecn);
  bool gso() const { return gso_; }

  struct Datagram {
    const sockaddr* from;
    socklen_t fromLen;
    const std::uint8_t* data;
    std::size_t len;
    std::uint8_t ecn;
  };
  // Messages one read takes at most; a GRO message holds many datagrams.
  static constexpr std::size_t kRxMessages = 8;

  // Reads one batch of what is queued: the count of messages, or -1 with
  // errno set (EAGAIN: nothing is queued).
  int readBatch();
  // Calls fn(const Datagram&) for each datagram of the first n messages
  // the last readBatch() took, GRO aggregates split again.
  template <class Fn>
  void deliver(std::size_t n, Fn&& fn) {
    for (std::size_t i = 0; i < n; ++i) {
      Datagram d = message(i);
      std::size_t segment = segmentOf(i);
      const std::uint8_t* end = d.data + d.len;
      for (const std::uint8_t* p = d.data; p < end; p += segment) {
        d.data = p;
        d.len = std::min<std::size_t>(segment, static_cast<std::size_t>(end - p));
        fn(static_cast<const Datagram&>(d));
      }
    }
  }
  // Reads one batch and delivers it. False when the batch was not full:
  // nothing more is queued, or the read failed.
  template <class Fn>
  bool receive(Fn&& fn) {
    int n = readBatch();
    if (n <= 0) return false;
    deliver(static_cast<std::size_t>(n), fn);
    return static_cast<std::size_t>(n) == kRxMessages;
  }

 private:
  struct RxBatch;
  Datagram message(std::size_t i) const;
  std::size_t segmentOf(std::size_t i) const;
  void setEcn(std::uint8_t ecn);

  int fd_;
  bool v6_ = false;
  bool gso_ = true;
  std::uint8_t ecn_ = 0;
  std::unique_ptr<RxBatch> rx_;  // made on the first receipt
};

}  // namespace wendrift::tunnel::quic
