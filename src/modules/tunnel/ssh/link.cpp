#include "modules/tunnel/ssh/link.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace wendrift::tunnel::ssh {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(std::unique_ptr<TlsStream>& s) { return s->next_layer(); }
tcp::socket& deref(tcp::socket& s) { return s; }
TlsStream& deref(std::unique_ptr<TlsStream>& s) { return *s; }

template <class S>
class StreamLink final : public Link {
 public:
  explicit StreamLink(S s) : s_(std::move(s)) {
    boost::system::error_code ec;
    auto ep = lowest(s_).remote_endpoint(ec);
    if (!ec) addr_ = endpointText(ep);
  }
  asio::any_io_executor executor() override { return lowest(s_).get_executor(); }
  void asyncReadSome(asio::mutable_buffer buf, IoHandler handler) override {
    deref(s_).async_read_some(buf, std::move(handler));
  }
  void asyncWrite(asio::const_buffer buf, IoHandler handler) override {
    asio::async_write(deref(s_), buf, std::move(handler));
  }
  void close() override {
    boost::system::error_code ec;
    lowest(s_).shutdown(tcp::socket::shutdown_both, ec);
    lowest(s_).close(ec);
  }
  std::string remoteAddr() const override { return addr_; }

 private:
  S s_;
  std::string addr_;
};

}  // namespace

std::unique_ptr<Link> makeLink(tcp::socket socket) {
  return std::make_unique<StreamLink<tcp::socket>>(std::move(socket));
}

std::unique_ptr<Link> makeLink(std::unique_ptr<TlsStream> stream) {
  return std::make_unique<StreamLink<std::unique_ptr<TlsStream>>>(std::move(stream));
}

std::string joinHostPort(const std::string& host, unsigned short port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string endpointText(const tcp::endpoint& ep) { return joinHostPort(ep.address().to_string(), ep.port()); }

}  // namespace wendrift::tunnel::ssh
