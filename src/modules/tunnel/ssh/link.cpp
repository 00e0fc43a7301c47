/*
 * Puts TCP, TLS and local sockets behind the Link interface. StreamLink is one template for all
 * three; the overloads above it hide where they differ, with lowest() reaching the plain socket
 * under each. Completions are bound to one serial executor per link, so a link's callbacks do not
 * overlap.
 */
#include "modules/tunnel/ssh/link.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

#include "base/strand.hpp"
#include "base/tcp_socket.hpp"

namespace wendrift::tunnel::ssh {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using local = asio::local::stream_protocol;

tcp::socket& lowest(tcp::socket& s) { return s; }
local::socket& lowest(local::socket& s) { return s; }
// An error, such as a peer that has already gone, gives empty text instead of an exception.
std::string peerText(tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}
std::string peerText(local::socket&) { return "local"; }
// Small packets (window adjustments, replies) must not wait for Nagle.
void noDelay(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
}
void noDelay(local::socket&) {}
tcp::socket& lowest(std::unique_ptr<TlsStream>& s) { return s->next_layer(); }

template <class S>
void readSome(S& s, asio::mutable_buffer buf, const asio::any_io_executor& ex, Link::Callback cb) {
  s.async_read_some(buf, asio::bind_executor(ex, std::move(cb)));
}
void readSome(std::unique_ptr<TlsStream>& s, asio::mutable_buffer buf, const asio::any_io_executor& ex,
              Link::Callback cb) {
  s->asyncReadSome(buf, ex, std::move(cb));
}
// async_write repeats until the whole buffer is sent, as Link promises. Asio forbids starting a
// second write on the stream while this one runs.
template <class S>
void write(S& s, asio::const_buffer buf, const asio::any_io_executor& ex, Link::Callback cb) {
  asio::async_write(s, buf, asio::bind_executor(ex, std::move(cb)));
}
void write(std::unique_ptr<TlsStream>& s, asio::const_buffer buf, const asio::any_io_executor& ex, Link::Callback cb) {
  s->asyncWrite(buf, ex, std::move(cb));
}

template <class S>
class StreamLink final : public Link {
 public:
  // s_ must stay declared before serial_ and addr_, which are initialised from it. The address is
  // read now because a closed socket can no longer report one.
  explicit StreamLink(S s)
      : s_(std::move(s)), serial_(async::ownSerialExecutor(lowest(s_).get_executor())), addr_(peerText(lowest(s_))) {
    noDelay(lowest(s_));
  }
  asio::any_io_executor serial() override { return serial_; }
  void asyncReadSome(asio::mutable_buffer buf, Callback cb) override { readSome(s_, buf, serial_, std::move(cb)); }
  void asyncWrite(asio::const_buffer buf, Callback cb) override { write(s_, buf, serial_, std::move(cb)); }
  // Acts on the plain socket, so no TLS closing message is sent first. Errors are dropped, so a
  // second call or a lost peer does not throw.
  void close() override {
    boost::system::error_code ec;
    lowest(s_).shutdown(asio::socket_base::shutdown_both, ec);
    lowest(s_).close(ec);
  }
  std::string remoteAddr() const override { return addr_; }

 private:
  S s_;
  asio::any_io_executor serial_;
  std::string addr_;
};

}  // namespace

std::unique_ptr<Link> makeLink(tcp::socket socket) {
  return std::make_unique<StreamLink<TcpSocket>>(std::move(socket));
}

std::unique_ptr<Link> makeLink(std::unique_ptr<TlsStream> stream) {
  return std::make_unique<StreamLink<std::unique_ptr<TlsStream>>>(std::move(stream));
}

std::unique_ptr<Link> makeLink(local::socket socket) {
  return std::make_unique<StreamLink<local::socket>>(std::move(socket));
}

std::string joinHostPort(const std::string& host, unsigned short port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string endpointText(const tcp::endpoint& ep) { return joinHostPort(ep.address().to_string(), ep.port()); }

}  // namespace wendrift::tunnel::ssh
