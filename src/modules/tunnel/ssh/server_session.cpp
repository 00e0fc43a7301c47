/*
 * Wraps a Connection in the server role: the options become its SessionConfig, handshake() has to
 * finish before streams are exchanged, and acceptStream() loops over the client's channel offers,
 * refusing foreign types until one matches.
 */
#include "modules/tunnel/ssh/server_session.hpp"

#include "modules/tunnel/ssh/link.hpp"
#include "modules/tunnel/ssh/ssh_transport.hpp"

namespace wendrift::tunnel::ssh {

namespace {
SessionConfig serverConfig(ServerOptions o) {
  SessionConfig c;
  c.role = Role::server;
  c.hostKey = std::move(o.hostKey);
  c.checkPassword = std::move(o.checkPassword);
  c.windowSize = o.windowSize;
  return c;
}
}  // namespace

ServerSession::ServerSession(std::unique_ptr<Link> link, ServerOptions options)
    : conn_(Connection::create(std::move(link), serverConfig(std::move(options)))) {}

// The connection is shared through connection() and can outlive this object, so it is closed here
// explicitly instead of relying on the last reference going away.
ServerSession::~ServerSession() { conn_->close(); }

Task<void> ServerSession::handshake() { return conn_->handshake(); }

Task<std::shared_ptr<ChannelStream>> ServerSession::acceptStream() {
  for (;;) {
    auto offer = co_await conn_->nextOffer();
    if (offer.type == kStreamChannelType) co_return conn_->accept(offer);
    conn_->reject(offer, kOpenUnknownChannelType, fmt::format("unknown channel type: {}", offer.type));
  }
}

Task<std::shared_ptr<ChannelStream>> ServerSession::openStream(const std::string& type) {
  return conn_->openChannel(type);
}

Task<bool> ServerSession::globalRequest(const std::string& name, bool wantReply) {
  return conn_->globalRequest(name, wantReply);
}

void ServerSession::close() { conn_->close(); }

}  // namespace wendrift::tunnel::ssh
