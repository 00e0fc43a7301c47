#pragma once
// A fake edge server: a real QUIC server and a real SSH-over-TLS server on
// loopback that accept the daemon's control stream, answer the control
// protocol, open data streams toward the daemon and can be scripted to
// misbehave, whichever transport the daemon came over. It also takes plain
// HTTP on a loopback TCP port and carries each request to the daemon as a
// data stream for the tunnel its Host header names, keeping the visitor's
// connection open for the next request.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/context.hpp"
#include "fakes/edge/daemon_connection.hpp"
#include "fakes/edge/quic_server.hpp"
#include "fakes/edge/ssh_server.hpp"
#include "modules/tunnel/wire/control_codec.hpp"
#include "modules/tunnel/wire/messages.hpp"

namespace wendrift::fakes {

using tunnel::Task;

class FakeEdge : public std::enable_shared_from_this<FakeEdge> {
 public:
  struct Options {
    std::string certFile;
    std::string keyFile;
    tunnel::quic::QuicSettings settings;
    // The one port number of the QUIC (UDP) and SSH-over-TLS (TCP)
    // listeners, as a real edge has; 0 picks a free one. A port that a
    // stopped edge held is taken over once its sockets are closed.
    std::uint16_t port = 0;
  };
  struct Rejection {
    std::string error;
    bool fatal = false;
    std::string code;
  };

  FakeEdge(boost::asio::any_io_executor ex, Options opts);
  void start();
  void stop();
  // The port of both listeners.
  std::uint16_t port() const { return server_->port(); }
  // "127.0.0.1:<port>" of the QUIC listener.
  std::string address() const;
  // "127.0.0.1:<port>" of the SSH-over-TLS listener.
  std::string sshAddress() const;
  std::uint16_t httpPort() const { return httpPort_; }

  // Scripting; all of it applies to both transports unless it says QUIC.
  void refuseAlpn(bool refuse);
  // QUIC only.
  void dropPackets(bool drop) { server_->setDropPackets(drop); }
  void closeConnections();
  void renameUrl(const std::string& from, const std::string& to);
  void rejectTunnel(const std::string& url, Rejection r);
  // Answers connect with this status and error (default "ok").
  void answerConnect(std::string status, std::string error = "");

  // Messages toward the newest connection's daemon.
  Task<void> sendStatus(std::string url, std::string status, std::map<std::string, std::string> detail = {});
  Task<void> sendForceClose(std::string url, std::string reason, std::string code = "");
  Task<void> sendError(std::string code, std::string message);
  // A data stream toward the daemon that registered url (the newest one
  // when none did), its frame header already written.
  Task<std::shared_ptr<tunnel::Stream>> openDataStream(std::string url);
  // A data stream toward the daemon that carries nothing yet.
  Task<std::shared_ptr<tunnel::Stream>> openBareStream();

  // Observations.
  std::vector<tunnel::wire::Envelope> received() const;
  std::set<std::string> registeredUrls() const;
  std::size_t liveConnections() const;
  // The SSH passwords daemons authenticated with, oldest first.
  std::vector<std::string> sshPasswords() const { return ssh_->passwords(); }
  // Waits (polling) until an envelope of this type has arrived; returns the
  // latest one.
  Task<tunnel::wire::Envelope> waitFor(std::string type, Context ctx);

  // Raw bytes on the newest connection's control stream, past the codec.
  Task<void> sendRawControl(std::string bytes);

 private:
  struct Session {
    std::shared_ptr<DaemonConnection> conn;
    std::shared_ptr<tunnel::wire::ControlCodec> codec;
  };
  void adopt(std::shared_ptr<DaemonConnection> conn, const boost::asio::any_io_executor& ex);
  void listen();
  Task<void> serveControl(std::shared_ptr<Session> s);
  Task<void> answer(const std::shared_ptr<Session>& s, const tunnel::wire::Envelope& e);
  Task<void> sendToNewest(tunnel::wire::Envelope e);
  std::shared_ptr<Session> newest() const;
  // The live session that registered url, else the newest.
  std::shared_ptr<Session> sessionFor(const std::string& url) const;
  Task<std::shared_ptr<tunnel::Stream>> openStreamFor(std::string url);
  Task<void> acceptHttp();
  std::string urlForHost(const std::string& host) const;

  boost::asio::any_io_executor ex_;
  Options opts_;
  std::shared_ptr<QuicServer> server_;
  std::shared_ptr<SshServer> ssh_;
  boost::asio::ip::tcp::acceptor http_;
  std::uint16_t httpPort_ = 0;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<tunnel::wire::Envelope> received_;
  std::set<std::string> registered_;
  std::map<std::string, std::weak_ptr<Session>> owners_;
  std::map<std::string, std::string> renames_;
  std::map<std::string, Rejection> rejections_;
  std::string connectStatus_ = "ok";
  std::string connectError_;
  int generatedUrls_ = 0;
};

}  // namespace wendrift::fakes
