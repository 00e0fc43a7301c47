/*
 * Listens on a Unix socket with one accept thread and one thread per connection. Each connection
 * thread splits its input at newlines, records the lines under mu_, and hands those that parse to
 * the script, which answers through the Conn it receives. Connections stay in conns_ until the
 * FakeDaemon goes, so closeAll can reach them; the descriptor itself is released by Conn's
 * destructor.
 */
#include "fakes/daemon/fake_daemon.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/json.hpp>

#include "base/json.hpp"

namespace wendrift::fakes {

FakeDaemon::Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void FakeDaemon::Conn::sendRaw(const std::string& bytes) {
  // Holding the lock for the whole loop keeps lines sent from different threads from interleaving
  // when send accepts only part of the bytes.
  std::lock_guard lock(mu_);
  size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Both arguments are spliced in unquoted and must already be JSON: 7 and {} give
// {"jsonrpc":"2.0","id":7,"result":{}}.
void FakeDaemon::Conn::reply(const std::string& rawId, const std::string& resultJson) {
  sendLine("{\"jsonrpc\":\"2.0\",\"id\":" + rawId + ",\"result\":" + resultJson + "}");
}

void FakeDaemon::Conn::replyError(const std::string& rawId, int code, const std::string& message,
                                  const std::string& dataJson) {
  std::string err = "{\"code\":" + std::to_string(code) + ",\"message\":" + json::quote(message);
  if (!dataJson.empty()) err += ",\"data\":" + dataJson;
  sendLine("{\"jsonrpc\":\"2.0\",\"id\":" + rawId + ",\"error\":" + err + "}}");
}

void FakeDaemon::Conn::notify(const std::string& method, const std::string& paramsJson) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"method\":" + json::quote(method);
  if (!paramsJson.empty()) line += ",\"params\":" + paramsJson;
  sendLine(line + "}");
}

void FakeDaemon::Conn::close() {
  std::lock_guard lock(mu_);
  // Shutting down wakes a recv blocked in serve, while the descriptor stays open so its number
  // cannot be reused under that thread.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

FakeDaemon::FakeDaemon(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
  ::unlink(path_.c_str());
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("fake daemon: cannot listen on " + path_);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeDaemon::~FakeDaemon() {
  // The order matters: the accept thread is joined first so that no connection can be added after
  // closeAll, which then makes each serve loop's recv return.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  closeAll();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Joining happens outside the lock, because a serve thread may need mu_ to record a line
    // before it can finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::unlink(path_.c_str());
}

void FakeDaemon::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto conn = std::make_shared<Conn>(fd);
    std::lock_guard lock(mu_);
    ++connections_;
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

void FakeDaemon::serve(std::shared_ptr<Conn> conn) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(conn->fd(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // One recv may bring several lines or part of one; an unfinished tail stays in buf.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      auto members = json::scanObject(line);
      auto parsed = json::tryParse(line);
      if (!members || !parsed) continue;
      std::string rawId;
      for (auto& m : *members)
        if (m.key == "id") rawId = std::string(m.raw);
      // mu_ is not held here, so the script may call receivedLines; scripts of different
      // connections can run at the same time.
      script_(conn, parsed->as_object(), rawId);
    }
  }
  --connections_;
}

std::vector<std::string> FakeDaemon::receivedLines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void FakeDaemon::closeAll() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) c->close();
}

}  // namespace wendrift::fakes
