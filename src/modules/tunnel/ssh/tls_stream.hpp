#pragma once
// TLS over a TCP socket with the records kept in memory: a write seals the
// whole buffer into records that leave in one socket write, and a read
// takes whatever the socket holds and opens as many records as fit. Asio's
// own TLS stream writes and reads one record per system call.

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/strand.hpp>

#include "base/tcp_socket.hpp"
#include "modules/tunnel/ssh/wire.hpp"
#include "modules/tunnel/transport/transport.hpp"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace wendrift::tunnel::ssh {

class TlsStream {
 public:
  using Callback = std::function<void(boost::system::error_code, std::size_t)>;

  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() const { return ssl_; }
  boost::asio::ip::tcp::socket& next_layer() { return socket_; }
  // The client checks that the certificate names this host (or IP address).
  void verifyHost(const std::string& host);
  // Throws boost::system::system_error; cancelling the wait cancels it.
  Task<void> handshake(boost::asio::ssl::stream_base::handshake_type type);

  // After the handshake. Completions run through `ex`; one read and one
  // write at a time. Reads end with eof when the peer ends the connection.
  void asyncReadSome(boost::asio::mutable_buffer buf, boost::asio::any_io_executor ex, Callback cb);
  // Writes the whole buffer.
  void asyncWrite(boost::asio::const_buffer buf, boost::asio::any_io_executor ex, Callback cb);

 private:
  struct Pipe;
  // Opens records into buf; false when more input is needed.
  bool takePlain(boost::asio::mutable_buffer buf, std::size_t& got, boost::system::error_code& ec);
  void readSocket(boost::asio::mutable_buffer buf, boost::asio::any_io_executor ex, Callback cb);
  void sendRecords(boost::asio::any_io_executor ex);
  boost::system::error_code sslError(int ret);

  TcpSocket socket_;
  SSL* ssl_;
  std::shared_ptr<Pipe> pipe_;  // shared with completions in flight
};

}  // namespace wendrift::tunnel::ssh
