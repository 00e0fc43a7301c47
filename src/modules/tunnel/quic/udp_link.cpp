/*
 * Keeps one batch read pending on a connected UDP socket, hands its datagrams to the connection
 * with their receipt time, and sends packets through the same UdpIo. start() sets the connection
 * that the read loop locks on each wakeup; the loop ends once the socket is closed or the
 * connection is gone.
 */
#include "modules/tunnel/quic/udp_link.hpp"

#include <boost/asio/bind_executor.hpp>

#include "modules/tunnel/quic/callbacks.hpp"
#include "modules/tunnel/quic/connection.hpp"
#include "modules/tunnel/quic/udp_io.hpp"
#include "modules/tunnel/quic/udp_receipt.hpp"

namespace wendrift::tunnel::quic {

namespace asio = boost::asio;

UdpLink::UdpLink(asio::ip::udp::socket socket) : socket_(std::move(socket)), io_(socket_.native_handle()) {
  socket_.non_blocking(true);
}

void UdpLink::start(std::weak_ptr<Connection> conn) {
  conn_ = std::move(conn);
  receive();
}

void UdpLink::receive() {
  // The handler's shared pointer keeps the link alive while a read is pending, so a shared_ptr
  // must already own the link.
  socket_.async_receive(UdpBatchBuffer(io_), [self = shared_from_this()](boost::system::error_code ec,
                                                                        std::size_t messages) {
    if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
    auto conn = self->conn_.lock();
    if (!conn) return;
    // Drain what is queued before the connection answers: one flush for
    // many packets.
    deliverWakeup(self->socket_, self->io_, messages, [&](const UdpIo::Datagram& d, ngtcp2_tstamp at) {
      conn->onDatagram(d.data, d.len, d.ecn, at);
    });
    // onDatagram may have closed the socket through shutdown().
    if (self->socket_.is_open()) self->receive();
  });
}

bool UdpLink::send(const std::uint8_t* data, std::size_t len, std::size_t segment, std::uint8_t ecn) {
  // After shutdown the data is dropped and reported as sent.
  if (!socket_.is_open()) return true;
  return io_.send(nullptr, 0, data, len, segment, ecn);
}

std::size_t UdpLink::maxBatch() const { return io_.gso() ? kMaxGsoSegments : 1; }

void UdpLink::waitWritable(std::function<void()> fn) {
  socket_.async_wait(asio::socket_base::wait_write, [fn = std::move(fn)](boost::system::error_code ec) {
    if (!ec) fn();
  });
}

void UdpLink::shutdown() {
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace wendrift::tunnel::quic
