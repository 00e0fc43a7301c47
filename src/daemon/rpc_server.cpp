/*
 * Accepts socket connections and runs one task for each, which reads lines, hands each request to
 * the handler and queues the answer. listenAndServe puts an admitted connection into clients_ and
 * spawns connectionTask; that runs serve, which waits for handleLine before reading on. mu_ guards
 * clients_, stopped_ and listener_, so stop() and a new connection can't miss each other. notify
 * walks the same map to push one shared line to the clients. tasks_ counts running connection
 * tasks, and listening_ marks the end of the listening attempt.
 */
#include "daemon/rpc_server.hpp"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/json.hpp>

#include "base/accept_backoff.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/spawn.hpp"
#include "base/time.hpp"
#include "sudo/sudo.hpp"
#include "surface/surface.hpp"

namespace wendrift::daemon {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono;

namespace {

constexpr std::size_t kInitialLineBuffer = 64 * 1024;

}  // namespace

RPCServer::RPCServer(asio::any_io_executor ex, modules::MethodHandler handler, Logger log, RPCServerOptions opts)
    : ex_(std::move(ex)), handler_(std::move(handler)), log_(std::move(log)), opts_(std::move(opts)) {
  // Counted from construction, so waitListening blocks even when it is called before
  // listenAndServe; each way out of the listening attempt calls done() once.
  listening_.add();
}

void RPCServer::setOnClientGone(std::function<void(std::vector<std::string>)> fn) { onClientGone_ = std::move(fn); }

bool RPCServer::peerAllowed(long uid) const {
  return uid == 0 || uid == static_cast<long>(::geteuid()) || opts_.extraAllowedUids.count(uid);
}

async::Task<void> RPCServer::waitListening() { co_await listening_.wait(); }

async::Task<void> RPCServer::listenAndServe(const Context& ctx, const std::string& address) {
  std::shared_ptr<rpctransport::Listener> listener;
  try {
    listener = rpctransport::Listener::listen(ex_, address);
  } catch (const std::exception& e) {
    // Stored before done(), because a waiter reads listenFailure() as soon as it resumes.
    listenFailure_ = Error::wrap(fmt::format("Listen on {}", address), e);
    listening_.done();
    throw *listenFailure_;
  }
  sudo::fixOwnership(address);
  {
    // If stop() ran first, it found no listener to close, so this one is closed here; if it runs
    // later, it finds listener_ set.
    std::lock_guard lock(mu_);
    if (stopped_) {
      listener->close();
      listening_.done();
      co_return;
    }
    listener_ = listener;
  }
  log_.info("RPC server listening", {{"address", address}});
  listening_.done();
  DoneRegistration closeOnEnd = ctx.onCancel([listener] { listener->close(); });

  async::AcceptBackoff backoff;
  for (;;) {
    // Each connection gets a strand of its own, so its handlers don't run at the same time while
    // different connections can run in parallel.
    auto [ec, accepted] =
        co_await listener->acceptor().async_accept(asio::make_strand(ex_), asio::as_tuple(asio::use_awaitable));
    rpctransport::Socket sock(std::move(accepted));
    if (ec) {
      // Closing the listener, by stop() or by the context ending, aborts the pending accept and
      // lands here; other errors are retried after a pause.
      if (ec == asio::error::operation_aborted || ctx.done() || !listener->acceptor().is_open()) break;
      // Out of descriptors and the like passes once clients leave.
      if (backoff.firstOfRun())
        log_.error("accept failed", {{"error", fmt::format("accept unix {}: {}", address, ec.message())}});
      asio::steady_timer pause(ex_, backoff.next());
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff.reset();
    long uid = rpctransport::peerUid(sock);
    if (!peerAllowed(uid)) {
      log_.warn("refused connection from another user", {{"uid", uid}});
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    auto conn = std::make_shared<ClientConn>(++nextConnId_, std::move(sock), opts_.queueLimitBytes);
    std::size_t count;
    {
      std::lock_guard lock(mu_);
      // stop() may have run since the accept. Checking under the lock that also covers
      // tasks_.add() means that either stop() counts this task or the connection is closed here.
      if (stopped_) {
        conn->close();
        continue;
      }
      clients_[conn->id()] = conn;
      count = clients_.size();
      tasks_.add();
    }
    log_.info("client connected", {{"conn", conn->id()}, {"clients", count}});
    // The connection travels in the context, where connFromContext finds it for handlers.
    async::spawn(conn->socket().get_executor(), "rpc connection", connectionTask(conn, ctx.withConnection(conn)), log_);
  }
  listener->close();
}

async::Task<void> RPCServer::connectionTask(std::shared_ptr<ClientConn> conn, Context connCtx) {
  // Keeps the server alive until this task ends, whoever else lets go of it.
  auto self = shared_from_this();
  auto started = steady_clock::now();
  std::optional<std::string> reason;
  try {
    reason = co_await serve(conn, connCtx);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  conn->closeWhenFlushed();
  // A full queue says more about why the connection ended than the read outcome does, so it
  // replaces the reason.
  if (conn->overflowed()) reason = std::string(kQueueFullReason);
  std::size_t count;
  std::vector<std::string> released;
  {
    std::lock_guard lock(mu_);
    // Removed before the scan below, or the connection would find its own ids and release none.
    // Has no effect when notify has already removed it.
    clients_.erase(conn->id());
    count = clients_.size();
    // A client that reconnected owns its quick project on the new
    // connection: the old one's end must not remove it.
    for (auto& id : conn->ownedQuickIDs()) {
      bool ownedElsewhere = false;
      for (auto& [_, other] : clients_) {
        auto ids = other->ownedQuickIDs();
        ownedElsewhere |= std::find(ids.begin(), ids.end(), id) != ids.end();
      }
      if (!ownedElsewhere) released.push_back(id);
    }
  }
  LogAttrs attrs{{"conn", conn->id()},
                 {"clients", count},
                 {"duration", roundDuration(duration_cast<nanoseconds>(steady_clock::now() - started), 1ms)}};
  if (reason) attrs.emplace_back("reason", *reason);
  log_.info("client disconnected", attrs);
  // Called without mu_, so the callback may use clientCount() or notify(), which take it. The list
  // may be empty.
  if (onClientGone_) onClientGone_(released);
  // Last, so stop() returns only after the callback has run.
  tasks_.done();
}

async::Task<std::optional<std::string>> RPCServer::serve(std::shared_ptr<ClientConn> conn, const Context& connCtx) {
  std::string buf;
  buf.reserve(kInitialLineBuffer);
  for (;;) {
    // The extra byte is for the line feed: with the default 10485760, a line of that length plus
    // its line feed fits, while one byte more fills the buffer without a match and gives
    // not_found.
    auto [ec, n] = co_await asio::async_read_until(conn->socket(), asio::dynamic_buffer(buf, opts_.maxLineBytes + 1),
                                                   '\n', asio::as_tuple(asio::use_awaitable));
    std::string line;
    if (ec == asio::error::eof && !buf.empty()) {
      line.swap(buf);  // a last line without its line feed still counts
    } else if (ec == asio::error::eof) {
      co_return std::nullopt;
    } else if (ec == asio::error::not_found) {
      co_return std::string("bufio.Scanner: token too long");
    } else if (ec) {
      if (conn->closed()) co_return std::nullopt;
      co_return ec.message();
    } else {
      line.assign(buf, 0, n - 1);
      buf.erase(0, n);
      // Gives back the memory of one very long line once nothing is left unread.
      if (buf.empty() && buf.capacity() > kInitialLineBuffer) {
        buf.shrink_to_fit();
        buf.reserve(kInitialLineBuffer);
      }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      if (!conn->beginRequest()) co_return std::nullopt;
      co_await handleLine(conn, connCtx, line);
      conn->endRequest();
    }
    // Reached with an error only after a last unterminated line at end of input.
    if (ec) co_return std::nullopt;
  }
}

async::Task<void> RPCServer::handleLine(const std::shared_ptr<ClientConn>& conn, const Context& connCtx,
                                        const std::string& line) {
  auto req = parseRequest(line);
  if (!req) {
    Error e("parse error");
    conn->send(std::make_shared<const std::string>(encodeResponse(std::nullopt, nullptr, &e, -32700)));
    co_return;
  }
  if (req->jsonrpc != "2.0") {
    Error e("invalid request: missing jsonrpc 2.0");
    conn->send(std::make_shared<const std::string>(encodeResponse(req->id, nullptr, &e, -32600)));
    co_return;
  }
  // Read anew for each request, so an identify call affects those after it.
  std::string surf = conn->surface();
  Context reqCtx = surface::withSurface(connCtx, surf.empty() ? surface::kUnknown : std::string_view(surf));
  auto started = steady_clock::now();
  std::string line_out;
  try {
    auto result = co_await handler_(reqCtx, req->method, req->params);
    if (result) {
      std::string encoded;
      // A result that can't be written gets a fixed message, unlike a handler's exception, whose
      // text goes to the client.
      try {
        encoded = json::write(*result);
        line_out = encodeResponse(req->id, &encoded, nullptr);
      } catch (const std::exception& e) {
        log_.warn("rpc marshal failed; returning fallback error", {{"method", req->method}, {"error", e.what()}});
        Error fallback("internal: failed to marshal response");
        line_out = encodeResponse(req->id, nullptr, &fallback);
      }
    } else {
      line_out = encodeResponse(req->id, nullptr, nullptr);
    }
  } catch (const std::exception& e) {
    line_out = encodeResponse(req->id, nullptr, &e);
  }
  auto elapsed = steady_clock::now() - started;
  if (elapsed >= opts_.slowThreshold)
    log_.warn("slow RPC",
              {{"method", req->method}, {"duration", roundDuration(duration_cast<nanoseconds>(elapsed), 1ms)}});
  conn->send(std::make_shared<const std::string>(std::move(line_out)));
}

void RPCServer::notify(const std::string& method, std::optional<boost::json::value> params) {
  {
    // Captured exchanges are announced many times a second, mostly to nobody.
    std::lock_guard lock(mu_);
    if (clients_.empty()) return;
  }
  std::string line = "{\"jsonrpc\":\"2.0\",\"method\":";
  json::writeString(line, method, true);
  if (params) {
    try {
      line += ",\"params\":" + json::write(*params);
    } catch (const std::exception&) {
      return;  // no JSON form: dropped
    }
  }
  line += "}\n";
  // Each client is handed the same string object, so the line is built once.
  auto shared = std::make_shared<const std::string>(std::move(line));
  std::lock_guard lock(mu_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    // A false return drops the client from the map at once; its own task still ends by itself,
    // logs the disconnect and calls onClientGone_.
    if (!it->second->send(shared)) {
      if (it->second->overflowed()) logDropped(*it->second, method);
      it->second->close();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void RPCServer::logDropped(const ClientConn& conn, const std::string& method) const {
  std::string client = conn.surface();
  log_.warn("dropping client", {{"conn", conn.id()},
                                {"client", client.empty() ? "unidentified" : client},
                                {"reason", std::string(kQueueFullReason)},
                                {"method", method}});
}

// Must not be awaited by a request handler: that handler's own connection is one of the tasks
// waited for.
async::Task<void> RPCServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (listener_) listener_->close();
    // Answers in flight (daemon.stop's own among them) still reach their
    // callers; a client that does not take them is cut off after a grace.
    for (auto& [id, c] : clients_) c->requestClose();
  }
  auto grace = std::make_shared<asio::steady_timer>(ex_, opts_.closeGrace);
  // Cancelling the timer also runs this handler, with ec set, and then nothing is cut.
  grace->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lock(self->mu_);
    for (auto& [id, c] : self->clients_) c->close();
  });
  co_await tasks_.wait();
  grace->cancel();
}

std::size_t RPCServer::clientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace wendrift::daemon
