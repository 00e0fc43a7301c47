/*
 * Two coroutines wrap a Stream for Asio's composed operations, which repeat partial reads or
 * writes until the buffer is done or an error ends them.
 */
#pragma once
// Whole-buffer reads and writes on a Stream; errors thrown as system_error.

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::wire {

// The pointer s and the memory behind b must outlive the await. A stream that ends before b is
// full throws eof, even when some bytes have arrived.
inline Task<void> readExactly(const std::shared_ptr<Stream>& s, boost::asio::mutable_buffer b) {
  AsyncStream as(s);
  auto [ec, n] = co_await boost::asio::async_read(as, b, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

inline Task<void> writeAll(const std::shared_ptr<Stream>& s, boost::asio::const_buffer b) {
  AsyncStream as(s);
  auto [ec, n] = co_await boost::asio::async_write(as, b, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace wendrift::tunnel::wire
