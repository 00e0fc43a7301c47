#pragma once
// TLS to and from an edge: a TlsSocket that takes many records from the
// socket at once, with the callback interface the SSH link speaks.

#include <functional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include "base/tls_socket.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::ssh {

class TlsStream : public TlsSocket {
 public:
  using Callback = std::function<void(boost::system::error_code, std::size_t)>;

  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx);

  // Throws boost::system::system_error; cancelling the wait cancels it.
  Task<void> handshake(boost::asio::ssl::stream_base::handshake_type type);

  // After the handshake. Completions run through `ex`; one read and one
  // write at a time. Reads end with eof when the peer ends the connection.
  void asyncReadSome(boost::asio::mutable_buffer buf, boost::asio::any_io_executor ex, Callback cb) {
    async_read_some(buf, boost::asio::bind_executor(ex, std::move(cb)));
  }
  // Writes the whole buffer.
  void asyncWrite(boost::asio::const_buffer buf, boost::asio::any_io_executor ex, Callback cb) {
    async_write_some(buf, boost::asio::bind_executor(ex, std::move(cb)));
  }
};

}  // namespace wendrift::tunnel::ssh
