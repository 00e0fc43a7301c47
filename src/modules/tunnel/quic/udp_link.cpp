#include "modules/tunnel/quic/udp_link.hpp"

#include <boost/asio/bind_executor.hpp>

#include "modules/tunnel/quic/connection.hpp"
#include "modules/tunnel/quic/udp_io.hpp"

namespace wendrift::tunnel::quic {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kMaxDatagram = 65536;
constexpr int kReadsPerWakeup = 64;
}  // namespace

UdpLink::UdpLink(asio::ip::udp::socket socket) : socket_(std::move(socket)), rxbuf_(kMaxDatagram) {
  socket_.non_blocking(true);
  tuneSocketBuffers(socket_.native_handle());
}

void UdpLink::start(std::weak_ptr<Connection> conn) {
  conn_ = std::move(conn);
  receive();
}

void UdpLink::receive() {
  socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto conn = self->conn_.lock();
    if (!conn) return;
    // Drain what is queued before the connection answers: one flush for
    // many packets.
    for (int i = 0; i < kReadsPerWakeup && self->socket_.is_open(); ++i) {
      boost::system::error_code rec;
      std::size_t n = self->socket_.receive(asio::buffer(self->rxbuf_), 0, rec);
      if (rec) break;
      conn->onDatagram(self->rxbuf_.data(), n);
    }
    if (self->socket_.is_open()) self->receive();
  });
}

bool UdpLink::send(const std::uint8_t* data, std::size_t len, std::size_t segment) {
  if (!socket_.is_open()) return true;
  return sendDatagrams(socket_.native_handle(), nullptr, 0, data, len, segment, gso_);
}

std::size_t UdpLink::maxBatch() const { return gso_ ? kMaxGsoSegments : 1; }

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
