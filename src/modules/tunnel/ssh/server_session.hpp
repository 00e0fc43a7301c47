#pragma once
// The server side of an SSH connection carrying "tunnel-stream" channels,
// for stand-ins of an edge: password authentication, channels in both
// directions.

#include <functional>
#include <memory>

#include "modules/tunnel/ssh/connection.hpp"
#include "modules/tunnel/ssh/crypto.hpp"

namespace wendrift::tunnel::ssh {

class Link;

struct ServerOptions {
  std::shared_ptr<const crypto::Ed25519> hostKey;
  std::function<bool(const std::string& user, const std::string& password)> checkPassword;
  std::uint32_t windowSize = 2 * 1024 * 1024;
};

class ServerSession {
 public:
  ServerSession(std::unique_ptr<Link> link, ServerOptions options);
  ~ServerSession();

  // Key exchange and the client's password authentication.
  Task<void> handshake();
  // The next "tunnel-stream" channel the client opens; other types are
  // refused as unknown. Throws once the connection has ended.
  Task<std::shared_ptr<ChannelStream>> acceptStream();
  // Opens a channel towards the client.
  Task<std::shared_ptr<ChannelStream>> openStream(const std::string& type = "tunnel-stream");
  Task<bool> globalRequest(const std::string& name, bool wantReply);
  void close();
  const std::shared_ptr<Connection>& connection() const { return conn_; }

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace wendrift::tunnel::ssh
