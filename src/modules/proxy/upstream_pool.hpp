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

// Up to 100 idle connections per target, each for up to 90 s. A pool of
// one loop is used on that loop's thread only.
inline forwarding::PoolOptions upstreamPoolOptions(bool oneLoop) {
  forwarding::PoolOptions o;
  o.maxIdlePerHost = 100;
  o.idleTimeout = std::chrono::seconds(90);
  o.oneThread = oneLoop;
  return o;
}

class UpstreamPool : public forwarding::TargetPool {
 public:
  explicit UpstreamPool(bool oneLoop) : TargetPool(upstreamPoolOptions(oneLoop)) {}
};

}  // namespace wendrift::modules::proxy
