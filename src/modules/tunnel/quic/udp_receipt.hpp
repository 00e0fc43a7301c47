#pragma once
// Batch reads of a UDP socket that wait for readiness without re-arming.
//
// A wait on the socket (async_wait) re-arms its epoll registration with an
// epoll_ctl call every time, several thousand times a second on a busy
// tunnel. A receive through Asio's reactor needs none: it reads at once
// while the socket may hold more, and a read that found the socket drained
// (a short batch) says so, so the next one waits for the next readiness
// event without trying first. The reactor notes such an event also when no
// read is waiting, so no arrival is missed.

#include <cerrno>
#include <cstddef>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/ip/udp.hpp>

#include "modules/tunnel/quic/callbacks.hpp"
#include "modules/tunnel/quic/udp_io.hpp"

namespace wendrift::tunnel::quic {

// Stands for the receive buffers of io: a receive "into" it is one
// readBatch(), and its byte count is the count of messages read.
struct UdpBatchBuffer : boost::asio::mutable_buffer {
  explicit UdpBatchBuffer(UdpIo& udp) : io(&udp) {}
  UdpIo* io;
};

}  // namespace wendrift::tunnel::quic

namespace boost::asio::detail {

template <>
inline reactor_op::status reactive_socket_recv_op_base<wendrift::tunnel::quic::UdpBatchBuffer>::do_perform(
    reactor_op* base) {
  auto* o = static_cast<reactive_socket_recv_op_base*>(base);
  o->bytes_transferred_ = 0;
  int n = o->buffers_.io->readBatch();
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
    // A failure (an ICMP error on a connected socket) is reported once;
    // the next read waits for readiness.
    o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
    return done_and_exhausted;
  }
  o->bytes_transferred_ = static_cast<std::size_t>(n);
  return o->bytes_transferred_ < wendrift::tunnel::quic::UdpIo::kRxMessages ? done_and_exhausted : done;
}

}  // namespace boost::asio::detail

namespace wendrift::tunnel::quic {

// Batches one wakeup reads at most: the connection answers (one flush) only
// after them, so many packets cost one answer.
inline constexpr int kBatchesPerWakeup = 8;

// After a receive of UdpBatchBuffer(io) read `messages` messages: hands
// each datagram of that batch and of up to kBatchesPerWakeup - 1 more that
// follow it full to fn(const UdpIo::Datagram&, ngtcp2_tstamp receipt).
template <class Fn>
void deliverWakeup(const boost::asio::ip::udp::socket& socket, UdpIo& io, std::size_t messages, Fn&& fn) {
  // One clock read per batch: its datagrams had all arrived by then.
  ngtcp2_tstamp at = 0;
  auto deliver = [&](const UdpIo::Datagram& d) {
    if (!at) at = Callbacks::now();
    fn(d, at);
  };
  io.deliver(messages, deliver);
  bool more = messages == UdpIo::kRxMessages;
  for (int i = 1; more && i < kBatchesPerWakeup && socket.is_open(); ++i) {
    at = 0;
    more = io.receive(deliver);
  }
}

}  // namespace wendrift::tunnel::quic
