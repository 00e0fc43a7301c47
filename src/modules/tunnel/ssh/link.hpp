#pragma once
// The byte pipe an SSH connection runs over: a TCP socket or a TLS stream.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/any_io_executor.hpp>

#include "modules/tunnel/ssh/tls_stream.hpp"
#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::ssh {

// Completions run on the link's serial executor: its one-thread loop, or a
// strand of its own elsewhere. Plain callbacks on purpose: Boost
// 1.81's any_completion_handler loses references when move-assigned.
class Link {
 public:
  using Callback = std::function<void(boost::system::error_code, std::size_t)>;
  virtual ~Link() = default;
  virtual boost::asio::any_io_executor serial() = 0;
  virtual void asyncReadSome(boost::asio::mutable_buffer buf, Callback cb) = 0;
  // Writes the whole buffer.
  virtual void asyncWrite(boost::asio::const_buffer buf, Callback cb) = 0;
  // Ends the pipe at once; pending operations fail.
  virtual void close() = 0;
  virtual std::string remoteAddr() const = 0;
};

std::unique_ptr<Link> makeLink(boost::asio::ip::tcp::socket socket);
std::unique_ptr<Link> makeLink(std::unique_ptr<TlsStream> stream);
// A local socket, such as one end of a socket pair.
std::unique_ptr<Link> makeLink(boost::asio::local::stream_protocol::socket socket);

// "host:port", with brackets around an IPv6 host.
std::string joinHostPort(const std::string& host, unsigned short port);
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace wendrift::tunnel::ssh
