#pragma once
// Completes a stored handler later, never inside the caller's frame (which
// may be an ngtcp2 callback), on the handler's own executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace wendrift::tunnel::quic {

template <class Handler, class... Args>
void completeLater(const boost::asio::any_io_executor& serial, Handler h, Args... args) {
  // One bound handler, not a pack capture: g++ 12 miscompiles the latter.
  auto bound = boost::asio::append(std::move(h), std::move(args)...);
  boost::asio::post(serial, [b = std::move(bound)]() mutable { boost::asio::dispatch(std::move(b)); });
}

}  // namespace wendrift::tunnel::quic
