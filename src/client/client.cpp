/*
 * Speaks JSON-RPC over a Unix stream socket, one JSON object per line. A call registers a slot
 * under its id, writes its line and sleeps; the connection's reader thread fills the slot, or
 * fails the waiting slots when the stream ends, and passes messages without an id to the handlers.
 * writeMu_ guards conn_ and keeps request lines whole, pendingMu_ guards the slots and the done
 * flag, notifyMu_ the handlers. Where the first two are held together, writeMu_ is taken first. An
 * old reader is joined before a new connection is dialled.
 */
#include "client/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/strings.hpp"

namespace wendrift::client {

namespace bj = boost::json;
using namespace std::chrono;

// Formatting reads message before the detail moves it away: since C++17 the object of a member
// call is evaluated before the arguments.
Error rpcError(std::int64_t code, std::string message, std::string data) {
  return Error(fmt::format("RPC error {}: {}", code, message))
      .withDetail(std::make_shared<RpcErrorDetail>(code, std::move(message), std::move(data)));
}

// Looks the detail up through wrapped errors too. With data {"error_code":"snapshot_basic_auth"}
// it gives that string; data that is empty, not JSON, not an object or without a string code gives
// "".
std::string errorCode(const std::exception& e) {
  auto* d = findDetail<RpcErrorDetail>(e);
  if (!d || d->data.empty()) return "";
  auto v = json::tryParse(d->data);
  if (!v || !v->is_object()) return "";
  auto* code = v->as_object().if_contains("error_code");
  if (!code || !code->is_string()) return "";
  return std::string(code->get_string());
}

// One socket and its reader; replaced whole by reconnect.
struct Client::Connection {
  int fd = -1;
  std::thread reader;
  bool done = false;  // guarded by the client's pendingMu_
};

namespace {

int dialUnix(const std::string& address, milliseconds timeout) {
  // Non-blocking just for the connect, so that poll can bound the wait. The flag is taken off
  // again before returning, because recv in readLoop and send in writeAll count on blocking and
  // would treat EAGAIN as a failure.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw Error::fromErrno("socket", errno);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for its ending zero, which the zeroed struct supplies. On Linux sun_path
  // holds 108 bytes, so 107 is the longest path accepted.
  if (address.size() >= sizeof sa.sun_path) {
    ::close(fd);
    throw Error(fmt::format("dial unix {}: invalid argument", address));
  }
  std::memcpy(sa.sun_path, address.data(), address.size());
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && (errno == EINPROGRESS || errno == EAGAIN)) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc == 0) {
      ::close(fd);
      throw Error(fmt::format("dial unix {}: i/o timeout", address));
    }
    // A writable socket says that the attempt is over, not that it worked; SO_ERROR holds the
    // outcome. It is put into errno so that the shared error path below can report it.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) errno = err, rc = -1;
    else rc = 0;
  }
  if (rc != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    throw Error::fromErrno(fmt::format("dial unix {}: connect", address), err);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool writeAll(int fd, const std::string& data, std::string& error) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process. send may take just part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = Error::fromErrno("write unix", errno).message();
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Client::Client(std::string address, ClientOptions opts) : addr_(std::move(address)), opts_(opts) {}

Client::~Client() { close(); }

std::unique_ptr<Client> Client::dial(const std::string& address, ClientOptions opts) {
  std::unique_ptr<Client> c(new Client(address, opts));
  c->connect("Cannot connect to daemon at");
  return c;
}

std::unique_ptr<Client> Client::dialAs(const std::string& address, const std::string& surface, ClientOptions opts) {
  auto c = dial(address, opts);
  try {
    bj::object p;
    p["client"] = surface;
    c->call("daemon.identify", json::write(p));
  } catch (const Error& e) {
    auto* d = findDetail<RpcErrorDetail>(e);
    // An older-style daemon is recognised by the message text, not the code. Other failures, a
    // time-out among them, close the client and reach the caller.
    if (d && hasPrefix(d->message, "Method not found")) return c;
    c->close();
    throw;
  }
  return c;
}

// Any earlier connection must have been through stopReader, since destroying a Connection whose
// thread is still joinable ends the process.
void Client::connect(const std::string& failurePrefix) {
  int fd;
  try {
    fd = dialUnix(addr_, opts_.dialTimeout);
  } catch (const Error& e) {
    throw Error::wrap(fmt::format("{} {}", failurePrefix, addr_), e);
  }
  auto conn = std::make_shared<Connection>();
  conn->fd = fd;
  {
    std::lock_guard lock(writeMu_);
    conn_ = conn;
  }
  conn->reader = std::thread([this, conn] { readLoop(conn); });
}

std::string Client::call(const std::string& method, const std::optional<std::string>& params) {
  // Ids start at 1, which leaves 0 free to mean "no id" in readLoop.
  std::int64_t id = ++nextId_;
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":";
  json::writeString(line, method, true);
  if (params) {
    // Compacting removes line breaks between tokens, which would otherwise split the request in
    // two. Invalid JSON throws here, before a slot exists.
    auto c = json::compact(*params);
    if (!c) throw Error("json: error calling MarshalJSON for type json.RawMessage: invalid character in params");
    line += ",\"params\":" + *c;
  }
  line += "}\n";

  auto slot = std::make_shared<Slot>();
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(pendingMu_);
    // Registered before the write, because the answer can arrive before send returns.
    pending_[id] = slot;
  }
  {
    // Held during the whole write: lines of parallel calls cannot mix, and stopReader cannot take
    // the connection and close its descriptor meanwhile.
    std::lock_guard lock(writeMu_);
    conn = conn_;
    std::string err;
    if (!conn || conn->fd < 0) err = "use of closed network connection";
    if (err.empty()) writeAll(conn->fd, line, err);
    if (!err.empty()) {
      std::lock_guard plock(pendingMu_);
      pending_.erase(id);
      throw Error("Write: " + err);
    }
  }

  std::unique_lock lock(pendingMu_);
  // Each notify wakes all waiting callers, and each looks at its own slot. The local conn keeps
  // done readable even if the client has switched connections.
  bool ready = pendingCv_.wait_for(lock, opts_.callTimeout, [&] { return slot->response || conn->done; });
  if (slot->response) {
    auto r = std::move(*slot->response);
    if (r.error) throw *r.error;
    return r.result.value_or("");
  }
  // With the slot gone, a late answer finds no id and is dropped.
  pending_.erase(id);
  if (!ready) throw Error(fmt::format("Call {}: timeout", method));
  // Reached when the slot was registered after the reader had already failed the others and set
  // done.
  throw Error("Connection closed");
}

void Client::readLoop(std::shared_ptr<Connection> conn) {
  std::string buf;
  buf.reserve(64 * 1024);
  std::string failure;
  char chunk[65536];
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto members = json::scanObject(line);
      if (!members) continue;
      std::int64_t id = 0;
      std::string method, params, result;
      std::optional<Error> error;
      bool badId = false, malformed = false, hasResult = false;
      for (auto& m : *members) {
        // A value the scanner took but the parser refuses (too deep, say)
        // makes the answer malformed, never a crash.
        if (m.key == "id") {
          auto v = json::tryParse(m.raw);
          // Id 0 or null counts as no id, so the line is treated as a notification.
          if (v && v->is_int64()) id = v->get_int64();
          else if (v && v->is_uint64()) id = static_cast<std::int64_t>(v->get_uint64());
          else if (!v || !v->is_null()) badId = true;
        } else if (m.key == "method") {
          auto v = json::tryParse(m.raw);
          if (v && v->is_string()) method = std::string(v->get_string());
          else if (!v || !v->is_null()) malformed = true;
        } else if (m.key == "params") {
          params = std::string(m.raw);
        } else if (m.key == "result") {
          result = std::string(m.raw);
          hasResult = true;
        } else if (m.key == "error") {
          auto v = json::tryParse(m.raw);
          if (v && v->is_null()) continue;
          auto* o = v ? v->if_object() : nullptr;
          if (!o) {
            malformed = true;
            continue;
          }
          std::int64_t code = 0;
          std::string message, data;
          if (auto* c = o->if_contains("code"); c && c->is_int64()) code = c->get_int64();
          if (auto* ms = o->if_contains("message"); ms && ms->is_string()) message = std::string(ms->get_string());
          // Scanned again from the raw bytes, so data is kept exactly as sent instead of being
          // rewritten by the parser.
          if (auto e = json::scanObject(m.raw))
            for (auto& em : *e)
              if (em.key == "data") data = std::string(em.raw);
          error = rpcError(code, message, data);
        }
      }
      if (badId) continue;
      if (id != 0) {
        // An answer must carry a result or an error.
        if (malformed || (!hasResult && !error)) error = Error("Malformed answer from daemon: " + line.substr(0, 200));
        std::lock_guard lock(pendingMu_);
        auto it = pending_.find(id);
        // The call has timed out or the id was not one of ours.
        if (it == pending_.end()) continue;
        it->second->response = Response{hasResult ? std::optional<std::string>(result) : std::string(), error};
        pending_.erase(it);
        pendingCv_.notify_all();
      } else if (!method.empty() && !malformed) {
        dispatch(method, params);
      }
    }
    // Complete lines are gone by now, so this bounds the unfinished rest and keeps a daemon that
    // sends no line break from filling memory.
    if (buf.size() > opts_.maxLineBytes) {
      failure = "read: bufio.Scanner: token too long";
      break;
    }
    ssize_t n = ::recv(conn->fd, chunk, sizeof chunk, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = "read: " + Error::fromErrno("read unix", errno).message();
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  ::shutdown(conn->fd, SHUT_RDWR);
  // Failing the slots and setting done under one lock leaves no gap: a call either gets its
  // response here or sees done when it waits. The descriptor stays open for stopReader to close.
  std::lock_guard lock(pendingMu_);
  for (auto& [id, slot] : pending_) slot->response = Response{std::nullopt, rpcError(-1, failure.empty() ? "Connection closed" : failure)};
  pending_.clear();
  conn->done = true;
  pendingCv_.notify_all();
}

void Client::dispatch(const std::string& method, const std::string& params) {
  // Handlers run from a copy, without the lock, so they may subscribe or unsubscribe. One removed
  // during a dispatch can still run once more.
  std::vector<std::shared_ptr<NotificationHandler>> copy;
  {
    std::shared_lock lock(notifyMu_);
    auto it = handlers_.find(method);
    if (it == handlers_.end()) return;
    for (auto& [id, h] : it->second) copy.push_back(h);
  }
  for (auto& h : copy) (*h)(params);
}

std::function<void()> Client::onNotification(const std::string& method, NotificationHandler handler) {
  auto id = ++nextHandleId_;
  {
    std::unique_lock lock(notifyMu_);
    handlers_[method].emplace_back(id, std::make_shared<NotificationHandler>(std::move(handler)));
  }
  // Captures the client, so it must not be called after the client is destroyed. Handle ids are
  // not reused, which makes a second call do nothing.
  return [this, method, id] {
    std::unique_lock lock(notifyMu_);
    auto it = handlers_.find(method);
    if (it == handlers_.end()) return;
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e)
      if (e->first == id) {
        list.erase(e);
        break;
      }
  };
}

void Client::stopReader() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(writeMu_);
    // Moving the pointer out under the lock lets one caller do the teardown; a repeated close
    // finds null and returns.
    conn = std::move(conn_);
  }
  if (!conn) return;
  ::shutdown(conn->fd, SHUT_RDWR);
  // The shutdown makes a blocked recv return, so the join can finish. Closing waits for the join,
  // or the descriptor number could be reused while the reader still reads from it.
  if (conn->reader.joinable()) conn->reader.join();
  ::close(conn->fd);
  conn->fd = -1;
}

// If dialling fails, conn_ stays empty and calls fail at their write until a later reconnect
// succeeds.
void Client::reconnect() {
  stopReader();
  connect("Reconnect to daemon at");
}

bool Client::connectionLost() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(writeMu_);
    conn = conn_;
  }
  if (!conn) return true;
  std::lock_guard lock(pendingMu_);
  return conn->done;
}

void Client::close() { stopReader(); }

}  // namespace wendrift::client
