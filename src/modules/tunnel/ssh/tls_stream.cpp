#include "modules/tunnel/ssh/tls_stream.hpp"

namespace wendrift::tunnel::ssh {

namespace {

// Bytes taken from the socket per read: many records at once.
constexpr std::size_t kSocketRead = 256 * 1024;

}  // namespace

TlsStream::TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx)
    : TlsSocket(TcpSocket(std::move(socket)), ctx, kSocketRead) {}

Task<void> TlsStream::handshake(boost::asio::ssl::stream_base::handshake_type type) {
  if (auto ec = co_await TlsSocket::handshake(type)) throw boost::system::system_error(ec);
}

}  // namespace wendrift::tunnel::ssh
