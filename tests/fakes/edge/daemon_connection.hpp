#pragma once
// One daemon's connection to the fake edge, whichever transport carries it:
// the control protocol and the data streams see only this.

#include <memory>
#include <string>

#include "modules/tunnel/transport/transport.hpp"

namespace wendrift::tunnel::quic {
class Connection;
}
namespace wendrift::tunnel::ssh {
class ServerSession;
}

namespace wendrift::fakes {

class DaemonConnection {
 public:
  virtual ~DaemonConnection() = default;
  // The next stream the daemon opens.
  virtual tunnel::Task<std::shared_ptr<tunnel::Stream>> acceptStream() = 0;
  // A new stream toward the daemon.
  virtual tunnel::Task<std::shared_ptr<tunnel::Stream>> openStream() = 0;
  virtual bool closed() const = 0;
  virtual void close() = 0;
};

std::shared_ptr<DaemonConnection> daemonOverQuic(std::shared_ptr<tunnel::quic::Connection> conn);
std::shared_ptr<DaemonConnection> daemonOverSsh(std::shared_ptr<tunnel::ssh::ServerSession> session);

}  // namespace wendrift::fakes
