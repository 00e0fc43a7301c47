#pragma once
// Carries one visitor's HTTP/1.1 connection to the daemon the way an edge
// does: one data stream per request, the visitor's connection kept open
// between requests while the framing of both sides allows it. An upgrade
// turns its stream into a splice for the rest of the connection; bytes
// that do not parse as HTTP are passed through raw and end the connection.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::fakes {

struct HttpRoutes {
  // The tunnel URL serving a Host header's name, or empty.
  std::function<std::string(const std::string& host)> urlFor;
  // A data stream toward the daemon; the carrier sends its frame header.
  std::function<tunnel::Task<std::shared_ptr<tunnel::Stream>>(std::string url)> open;
};

tunnel::Task<void> carryVisitor(boost::asio::ip::tcp::socket sock, std::shared_ptr<const HttpRoutes> routes);

}  // namespace wendrift::fakes
