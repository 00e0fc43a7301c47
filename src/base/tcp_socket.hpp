#pragma once
// A TCP socket whose reads tell the reactor when they have emptied it.
//
// Asio tries every read once before it waits for readiness, so a read
// issued on an idle keep-alive connection, or just after a request went
// out, costs a system call that finds nothing. A read through this socket
// asks the stack what it left behind (TCP_INQ, switched on at the first
// read); when nothing is left, the reactor lets the next read wait for the
// next readiness event without trying first. The reactor notes such an
// event also when no read is waiting, so no arrival is missed. A short read
// alone proves nothing: the peer's end may already wait behind the bytes,
// and its readiness event came with theirs.
//
// Its writes may also go out at once (writeNow): an asynchronous write the
// socket takes whole still completes through a post, which the loop runs
// only after one more poll of the reactor.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace wendrift {

// One read buffer; a read into it reports the socket empty when the stack
// says it is.
struct DrainingReadBuffer : boost::asio::mutable_buffer {
  explicit DrainingReadBuffer(boost::asio::mutable_buffer b) : boost::asio::mutable_buffer(b) {}
};

enum class Receipt { wouldBlock, more, drained };

// A receive that tells whether anything is left: bytes, or the peer's end.
// Where the socket does not say yet, it is asked to from now on and the
// answer is "more", so that the next read tries first.
inline Receipt receiveTellingWhatIsLeft(int fd, void* data, std::size_t size, int flags, boost::system::error_code& ec,
                                        std::size_t& n) {
  iovec piece{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &piece;
  msg.msg_iovlen = 1;
  for (;;) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t r = ::recvmsg(fd, &msg, flags);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Receipt::wouldBlock;
    if (r < 0) {
      ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
      n = 0;
      return Receipt::drained;
    }
    n = static_cast<std::size_t>(r);
    ec = {};
    if (r == 0) {
      ec = boost::asio::error::eof;
      return Receipt::drained;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      return left == 0 ? Receipt::drained : Receipt::more;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_TCP, TCP_INQ, &on, sizeof on);
    return Receipt::more;
  }
}

}  // namespace wendrift

namespace boost::asio::detail {

// Asio's own receive step (non_blocking_recv1), except that it reports an
// emptied stream.
template <>
inline reactor_op::status reactive_socket_recv_op_base<wendrift::DrainingReadBuffer>::do_perform(reactor_op* base) {
  auto* o = static_cast<reactive_socket_recv_op_base*>(base);
  const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
  if (!stream || o->buffers_.size() == 0)
    return socket_ops::non_blocking_recv1(o->socket_, o->buffers_.data(), o->buffers_.size(), o->flags_, stream,
                                          o->ec_, o->bytes_transferred_)
               ? done
               : not_done;
  switch (wendrift::receiveTellingWhatIsLeft(o->socket_, o->buffers_.data(), o->buffers_.size(), o->flags_, o->ec_,
                                            o->bytes_transferred_)) {
    case wendrift::Receipt::wouldBlock:
      return not_done;
    case wendrift::Receipt::more:
      return done;
    case wendrift::Receipt::drained:
      return done_and_exhausted;
  }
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

  // Sends what the socket takes of the buffers without waiting; returns the
  // count. A full socket is no failure. No other write may be under way.
  // Asio's synchronous send would need the socket switched to its
  // non-blocking mode and costs about 140 instructions a call more.
  template <class ConstBuffers>
  std::size_t writeNow(const ConstBuffers& buffers, boost::system::error_code& ec) {
    constexpr std::size_t kMaxPieces = 16;
    iovec pieces[kMaxPieces];
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      pieces[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return 0;
    }
  }
};

}  // namespace wendrift
