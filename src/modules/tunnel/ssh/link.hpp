#pragma once
// The byte pipe an SSH connection runs over: a TCP socket or a TLS stream.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::ssh {

class Link {
 public:
  virtual ~Link() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  virtual void asyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) = 0;
  // Writes the whole buffer.
  virtual void asyncWrite(boost::asio::const_buffer buf, IoHandler handler) = 0;
  // Ends the pipe at once; pending operations fail.
  virtual void close() = 0;
  virtual std::string remoteAddr() const = 0;
};

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

std::unique_ptr<Link> makeLink(boost::asio::ip::tcp::socket socket);
std::unique_ptr<Link> makeLink(std::unique_ptr<TlsStream> stream);

// "host:port", with brackets around an IPv6 host.
std::string joinHostPort(const std::string& host, unsigned short port);
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace wendrift::tunnel::ssh
