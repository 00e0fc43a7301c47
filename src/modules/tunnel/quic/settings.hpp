#pragma once
// QUIC parameters of the edge transport, one place for client and server.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <ngtcp2/ngtcp2.h>

namespace wendrift::tunnel::quic {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

struct QuicSettings {
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(20);
  std::uint64_t streamWindow = 16 * kMiB;
  std::uint64_t maxStreamWindow = 64 * kMiB;
  std::uint64_t connectionWindow = 32 * kMiB;
  std::uint64_t maxConnectionWindow = 128 * kMiB;
  // Bidirectional streams the peer may have open at once.
  std::uint64_t maxIncomingStreams = 100;
  // Unacknowledged bytes a stream buffers before its writes wait.
  std::size_t sendBuffer = 4 * kMiB;
  // Unacknowledged bytes all streams of a connection buffer together; past
  // it, each stream may still buffer streamSendFloor bytes of its own, so a
  // stream the peer does not read never holds up the others.
  std::size_t connectionSendBuffer = 4 * kMiB;
  std::size_t streamSendFloor = 128 * 1024;
  // The stack's Reno and Cubic cap their window near 2.9 times the
  // bandwidth-delay product of the lowest round trip ever seen; on a short
  // path whose real round trip grows with load that cap holds a bulk sender
  // to a few dozen packets in flight. BBRv2 sizes the window from measured
  // delivery rate and round trip, and paces to it.
  ngtcp2_cc_algo congestionControl = NGTCP2_CC_ALGO_BBR2;
};

}  // namespace wendrift::tunnel::quic
