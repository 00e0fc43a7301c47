#pragma once
// A TCP socket whose reads tell the reactor when they have emptied it.
//
// Asio tries every read once before it waits for readiness, so a read
// issued on an idle keep-alive connection, or just after a request went
// out, costs a system call that finds nothing. A read through this socket
// that gets less than it had room for has taken all the socket held: it
// says so, and the reactor then lets the next read wait for the next
// readiness event without trying first. The reactor notes such an event
// also when no read is waiting, so no arrival is missed.

#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace wendrift {

// One read buffer; a read into it that comes back short reports the socket
// empty.
struct DrainingReadBuffer : boost::asio::mutable_buffer {
  explicit DrainingReadBuffer(boost::asio::mutable_buffer b) : boost::asio::mutable_buffer(b) {}
};

}  // namespace wendrift

namespace boost::asio::detail {

// Asio's own receive step (non_blocking_recv1), except for what it returns
// after a short read.
template <>
inline reactor_op::status reactive_socket_recv_op_base<wendrift::DrainingReadBuffer>::do_perform(reactor_op* base) {
  auto* o = static_cast<reactive_socket_recv_op_base*>(base);
  const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
  if (!socket_ops::non_blocking_recv1(o->socket_, o->buffers_.data(), o->buffers_.size(), o->flags_, stream, o->ec_,
                                      o->bytes_transferred_))
    return not_done;
  if (stream && (o->ec_ || o->bytes_transferred_ < o->buffers_.size())) return done_and_exhausted;
  return done;
}

}  // namespace boost::asio::detail

namespace wendrift {

class TcpSocket : public boost::asio::ip::tcp::socket {
 public:
  using boost::asio::ip::tcp::socket::socket;
  TcpSocket(boost::asio::ip::tcp::socket&& s) : boost::asio::ip::tcp::socket(std::move(s)) {}

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if constexpr (std::is_convertible_v<const Buffers&, boost::asio::mutable_buffer>)
      return boost::asio::ip::tcp::socket::async_read_some(DrainingReadBuffer(buffers), std::forward<Token>(token));
    else
      return boost::asio::ip::tcp::socket::async_read_some(buffers, std::forward<Token>(token));
  }
};

}  // namespace wendrift
