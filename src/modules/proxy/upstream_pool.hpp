#pragma once
// The proxy's client streams, and the pool of kept-alive connections to
// the local targets of one loop.

#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include "base/tcp_socket.hpp"
#include "base/tls_socket.hpp"
#include "forwarding/target_pool.hpp"

namespace wendrift::modules::proxy {

// A bare socket: the proxy keeps its own deadlines, and Beast's timed stream
// costs every read and write a composed operation with work tracking.
using PlainStream = TcpSocket;
using TlsStream = TlsSocket;

// Up to 100 idle connections per target, each for up to 90 s.
inline constexpr forwarding::PoolOptions kUpstreamPoolOptions{100, std::chrono::seconds(90)};

class UpstreamPool : public forwarding::TargetPool {
 public:
  UpstreamPool() : TargetPool(kUpstreamPoolOptions) {}
};

}  // namespace wendrift::modules::proxy
