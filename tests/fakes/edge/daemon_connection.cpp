/*
 * Adapts the two transports to one DaemonConnection interface: each adapter shares ownership of
 * its connection or session and forwards the calls to it. The factories at the end are the way to
 * get one, as the adapter classes are local to this file.
 */
#include "fakes/edge/daemon_connection.hpp"

#include "modules/tunnel/quic/connection.hpp"
#include "modules/tunnel/ssh/server_session.hpp"
#include "modules/tunnel/ssh/ssh_transport.hpp"

namespace wendrift::fakes {

namespace {

class QuicDaemon final : public DaemonConnection {
 public:
  explicit QuicDaemon(std::shared_ptr<tunnel::quic::Connection> c) : conn_(std::move(c)) {}
  // No coroutine of its own: the connection's task is handed straight to the caller.
  tunnel::Task<std::shared_ptr<tunnel::Stream>> acceptStream() override { return conn_->acceptStream(); }
  tunnel::Task<std::shared_ptr<tunnel::Stream>> openStream() override { return conn_->openStream(); }
  bool closed() const override { return conn_->closed(); }
  void close() override { conn_->close(0, ""); }

 private:
  std::shared_ptr<tunnel::quic::Connection> conn_;
};

class SshDaemon final : public DaemonConnection {
 public:
  explicit SshDaemon(std::shared_ptr<tunnel::ssh::ServerSession> s) : session_(std::move(s)) {}
  tunnel::Task<std::shared_ptr<tunnel::Stream>> acceptStream() override {
    auto s = co_await session_->acceptStream();
    co_return s;
  }
  tunnel::Task<std::shared_ptr<tunnel::Stream>> openStream() override {
    // A local in the coroutine frame, so the string outlives the suspended open.
    const std::string type = tunnel::ssh::kStreamChannelType;
    auto s = co_await session_->openStream(type);
    co_return s;
  }
  // The session is judged by the state of the SSH connection beneath it.
  bool closed() const override { return session_->connection()->ended(); }
  void close() override { session_->close(); }

 private:
  std::shared_ptr<tunnel::ssh::ServerSession> session_;
};

}  // namespace

std::shared_ptr<DaemonConnection> daemonOverQuic(std::shared_ptr<tunnel::quic::Connection> conn) {
  return std::make_shared<QuicDaemon>(std::move(conn));
}

std::shared_ptr<DaemonConnection> daemonOverSsh(std::shared_ptr<tunnel::ssh::ServerSession> session) {
  return std::make_shared<SshDaemon>(std::move(session));
}

}  // namespace wendrift::fakes
