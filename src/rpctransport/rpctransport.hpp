#pragma once
// The Unix-domain socket primitives under the JSON-RPC server, client and
// the single-instance probe.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace wendrift::rpctransport {

using Socket = boost::asio::local::stream_protocol::socket;
using Acceptor = boost::asio::local::stream_protocol::acceptor;

// Connects to the socket at address, giving up after timeout. Throws the
// platform's error ("dial unix <path>: connection refused").
boost::asio::awaitable<Socket> dial(const std::string& address, std::chrono::steady_clock::duration timeout);

// A listening socket whose file is removed when it closes, exactly once and
// only while the file is still the one this listener created, so a newer
// daemon's socket survives an older one's shutdown.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and listens at address; the file gets mode 0600. Throws the
  // platform's error.
  static std::shared_ptr<Listener> listen(const boost::asio::any_io_executor& ex, const std::string& address);
  ~Listener();

  Acceptor& acceptor() { return acceptor_; }
  const std::string& path() const { return path_; }
  // Safe from any thread; only the first call acts.
  void close();

 private:
  Listener(Acceptor a, std::string path, dev_t dev, ino_t ino);
  void removeFile();
  Acceptor acceptor_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  std::atomic<bool> closed_{false};
};

// The peer's user id (SO_PEERCRED), or -1 when it cannot be read.
long peerUid(Socket& s);

}  // namespace wendrift::rpctransport
