#pragma once
// One accepted JSON-RPC connection: who the caller is, which quick projects
// it registered, and its bounded outgoing queue.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "rpctransport/rpctransport.hpp"

namespace wendrift::daemon {

class ClientConn : public ConnectionInfo, public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(std::uint64_t id, rpctransport::Socket socket, std::size_t queueLimitBytes);

  std::uint64_t id() const override { return id_; }
  rpctransport::Socket& socket() { return socket_; }

  void addQuickID(const std::string& id);
  std::vector<std::string> ownedQuickIDs() const;
  void setSurface(const std::string& s);
  std::string surface() const;  // empty until identified

  // Queues one whole line. False when the connection is closed, or when the
  // queue would overflow (the connection is then closed): a stalled client
  // never holds up the daemon.
  bool send(std::shared_ptr<const std::string> line);
  // Closes the socket; the reader ends with an error and the task finishes.
  void close();
  // Closes once every queued line has been written.
  void closeWhenFlushed();
  // Server shutdown: an idle connection closes now, a busy one once its
  // current answer is queued and written.
  void requestClose();
  // False once a close was requested: the request is not served.
  bool beginRequest();
  void endRequest();
  bool closed() const;
  // True once a send found the queue full and closed the connection.
  bool overflowed() const;

 private:
  void writeNext();  // on the socket's executor

  const std::uint64_t id_;
  rpctransport::Socket socket_;
  const std::size_t queueLimit_;

  mutable std::mutex idsMu_;
  std::set<std::string> quickIDs_;
  mutable std::mutex surfMu_;
  std::string surf_;

  mutable std::mutex qmu_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool closeAfterFlush_ = false;
  bool overflowed_ = false;

  std::mutex stateMu_;
  bool busy_ = false;
  bool closeRequested_ = false;
};

// The connection a request context carries, or null.
std::shared_ptr<ClientConn> connFromContext(const Context& ctx);

}  // namespace wendrift::daemon
