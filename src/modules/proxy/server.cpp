#include "modules/proxy/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/accept_backoff.hpp"
#include "base/async.hpp"
#include "base/spawn.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "forwarding/relay.hpp"
#include "modules/certificates/certificates.hpp"
#include "modules/inspector/client_ip.hpp"
#include "modules/inspector/inspector_module.hpp"
#include "modules/proxy/client_hello.hpp"
#include "modules/proxy/connection_deadline.hpp"
#include "modules/proxy/exchange.hpp"
#include "modules/proxy/loop_choice.hpp"
#include "modules/proxy/request_head.hpp"
#include "modules/proxy/upstream_pool.hpp"

namespace wendrift::modules::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kDiscardLimit = 4 * 1024 * 1024;

std::shared_ptr<UpstreamPool> makeUpstreamPool(bool oneLoop) { return std::make_shared<UpstreamPool>(oneLoop); }

std::size_t defaultConnectionCap() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 4096;
  // Kept for the socket, files, tunnels and the like.
  constexpr rlim_t kReserved = 64;
  if (lim.rlim_cur <= kReserved + 4) return 1;
  // Two listeners, each client with a target connection.
  return static_cast<std::size_t>((lim.rlim_cur - kReserved) / 4);
}

// A connection as the server sees it while shutting down.
struct ConnHandle {
  // Set by the connection's own loop, read by shutdown on another thread.
  std::atomic<bool> idle = true;
  PlainStream* stream = nullptr;  // null once the connection ended; touched on its executor only
  asio::any_io_executor executor;  // the connection's loop, or its strand
  LoopChoice::Lease loop;  // counts the connection on its loop while it lives
};

struct ProxyServer::Core : std::enable_shared_from_this<ProxyServer::Core> {
  Core(asio::any_io_executor ex, std::string scheme, std::string addr, ServeDeps deps)
      : ex(ex), scheme(std::move(scheme)), addr(std::move(addr)), deps(std::move(deps)), acceptor(ex),
        tls(asio::ssl::context::tls_server) {
    port = this->addr.substr(this->addr.rfind(':') + 1);
    cap = this->deps.limits.maxConnections ? this->deps.limits.maxConnections : defaultConnectionCap();
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // Asio asks OpenSSL to free a connection's record buffers whenever they
    // run empty, which costs two allocations per request on a kept-alive
    // connection; they stay for the connection's life instead.
    SSL_CTX_clear_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }

  asio::any_io_executor ex;
  std::string scheme, addr, port;
  ServeDeps deps;
  tcp::acceptor acceptor;
  asio::ssl::context tls;

  std::size_t cap = 0;

  std::mutex mu;  // guards conns and each handle's stream
  // A connection marks itself idle and then reads closing, while shutdown
  // sets closing and then reads idle: one of the two always sees the
  // other's write, so no idle connection is missed without taking mu per
  // request on every loop.
  std::atomic<bool> closing = false;
  std::set<std::shared_ptr<ConnHandle>> conns;

  bool isClosing() const { return closing.load(); }
  static void setIdle(const std::shared_ptr<ConnHandle>& h, bool idle) { h->idle.store(idle); }
  void forget(const std::shared_ptr<ConnHandle>& h) {
    std::lock_guard lock(mu);
    h->stream = nullptr;
    conns.erase(h);
  }
  // The connection stops being followed by shutdown (a switched protocol).
  void detach(const std::shared_ptr<ConnHandle>& h) { forget(h); }
};

namespace {

Error listenError(const std::string& addr, const char* op, const boost::system::error_code& ec) {
  return Error("listen tcp " + addr + ": " + op + ": " + lowerFirst(ec.message()));
}

// Cancels the socket's operations once d has passed, unless it ended first.
// Everything runs on the connection's executor, so a late expiry sees the
// deadline already ended.
class SocketDeadline {
 public:
  SocketDeadline(tcp::socket& sock, std::chrono::milliseconds d)
      : timer_(sock.get_executor()), state_(std::make_shared<State>()) {
    timer_.expires_after(d);
    timer_.async_wait([state = state_, &sock](const boost::system::error_code& ec) {
      if (ec || !state->armed) return;
      state->fired = true;
      boost::system::error_code ignored;
      sock.cancel(ignored);
    });
  }
  ~SocketDeadline() {
    state_->armed = false;
    timer_.cancel();
  }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Answers and then reads what the client still sends for a moment, so that
// closing with unread bytes does not reset the connection before the client
// has read the answer.
template <class Stream>
Task<void> answerAndLinger(Stream& stream, std::string answer) {
  auto& sock = beast::get_lowest_layer(stream);
  SocketDeadline deadline(sock, std::chrono::seconds(2));
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), kTuple);
  if (ec) co_return;
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  std::vector<char> sink(kReadPiece);
  for (std::size_t total = 0; total < kDiscardLimit;) {
    auto [rec, got] = co_await sock.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += got;
  }
}

template <class Stream>
Task<void> serveConnection(std::shared_ptr<ProxyServer::Core> core, std::shared_ptr<Stream> stream,
                           std::shared_ptr<ConnHandle> handle, std::string peer, UpstreamPool* pool) {
  beast::flat_buffer buf;
  ExchangeEnv env{core->scheme, core->port, peer, &core->deps, pool, [core, handle] { core->detach(handle); }};
  const ServeLimits& limits = core->deps.limits;
  auto& sock = beast::get_lowest_layer(*stream);
  ConnectionDeadline deadline(sock);
  std::optional<RequestParser> parser;  // made anew in place for each request
  ClientWatch<Stream> watch(stream);
  for (bool first = true;; first = false) {
    core->setIdle(handle, true);
    if (core->isClosing()) break;
    // The start of the next request of a kept-alive connection, read in
    // this frame rather than a coroutine of its own; it reads through the
    // stream, so bytes TLS holds already count. Mostly it is the read the
    // watch posted while the target worked.
    if (!first && buf.size() == 0) {
      deadline.arm(limits.idleTimeout);
      boost::system::error_code ec;
      if (watch.posted()) co_await watch.asyncEnd(asio::use_awaitable);
      if (watch.pending()) {
        ec = watch.takeInto(buf);
      } else {
        auto [rec, n] = co_await stream->async_read_some(buf.prepare(kReadPiece), kTuple);
        buf.commit(n);
        ec = rec;
      }
      deadline.disarm();
      if (ec) break;
    } else if (watch.pending()) {
      // Requests sent one after another: the watch's bytes follow buf's.
      co_await watch.stop(buf);
    }
    parser.emplace();
    parser->body_limit(boost::none);
    unsigned refused = 0;
    {
      deadline.arm(limits.headTimeout);
      boost::system::error_code ec = co_await forwarding::readHead(*stream, buf, *parser);
      deadline.disarm();
      if (deadline.fired())
        refused = requestLineArrived(buf) ? 408 : 0;
      else if (ec)
        refused = headErrorStatus(ec);
      else
        refused = checkHead(parser->get().base());
      if (ec && !refused) break;
    }
    if (refused) {
      core->deps.log.debug("refused a request", {{"remote", peer}, {"status", refused}});
      std::string answer = refusal(refused);
      co_await answerAndLinger(*stream, std::move(answer));
      break;
    }
    core->setIdle(handle, false);
    Outcome outcome = co_await handleRequest(env, *stream, buf, *parser, watch);
    if (outcome == Outcome::Close) break;
  }
  core->forget(handle);
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

// Go's answer to a plain-HTTP request on a TLS port, in clear text.
constexpr std::string_view kPlainOnTlsPort =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

bool looksLikePlainHttp(const std::string& rec) {
  return !rec.empty() && std::isupper(static_cast<unsigned char>(rec[0]));
}

// Reads the first handshake record without handing it to OpenSSL yet, so
// the certificate for the asked-for name can be looked up or issued first.
Task<std::string> readClientHello(PlainStream& s) {
  std::string rec(kTlsRecordHeader, '\0');
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(rec), kTuple);
  if (ec) throw boost::system::system_error(ec);
  if (looksLikePlainHttp(rec)) co_return rec;
  auto len = tlsRecordLength(rec);
  if (!len) co_return rec;
  rec.resize(*len);
  auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(rec.data() + kTlsRecordHeader, *len - kTlsRecordHeader),
                                             kTuple);
  if (ec2) throw boost::system::system_error(ec2);
  co_return rec;
}

Task<void> handshakeAndServe(std::shared_ptr<ProxyServer::Core> core, std::shared_ptr<PlainStream> tcpStream,
                             std::shared_ptr<ConnHandle> handle, std::string peer, UpstreamPool* pool) {
  std::shared_ptr<TlsStream> stream;
  std::string hello;
  std::string failure;
  try {
    {
      SocketDeadline deadline(*tcpStream, core->deps.limits.headTimeout);
      hello = co_await readClientHello(*tcpStream);
    }
    if (looksLikePlainHttp(hello)) {
      std::string answer(kPlainOnTlsPort);
      co_await answerAndLinger(*tcpStream, std::move(answer));
      throw Error("client sent an HTTP request to an HTTPS server");
    }
    std::string name = serverNameOf(hello);
    auto cert = co_await chooseCertificate(core->deps, name);
    stream = std::make_shared<TlsStream>(std::move(*tcpStream), core->tls);
    SSL* ssl = stream->native_handle();
    if (SSL_use_certificate(ssl, cert->cert.get()) != 1 || SSL_use_PrivateKey(ssl, cert->key.get()) != 1)
      throw Error("tls: certificate not usable");
    handle->stream = &beast::get_lowest_layer(*stream);
    SocketDeadline deadline(beast::get_lowest_layer(*stream), core->deps.limits.headTimeout);
    if (auto ec = co_await stream->handshake(asio::ssl::stream_base::server, asio::buffer(hello)))
      throw boost::system::system_error(ec);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    core->deps.log.debug("TLS handshake error", {{"remote", peer}, {"error", failure}});
    core->forget(handle);
    boost::system::error_code ignored;
    if (stream)
      beast::get_lowest_layer(*stream).close(ignored);
    else
      tcpStream->close(ignored);
    co_return;
  }
  co_await serveConnection(core, stream, handle, peer, pool);
}

bool atCap(ProxyServer::Core& core) {
  std::lock_guard lock(core.mu);
  return core.conns.size() >= core.cap;
}

Task<void> pause(asio::any_io_executor ex, std::chrono::milliseconds d) {
  asio::steady_timer t(ex, d);
  co_await t.async_wait(kTuple);
}

// Where the next connection lives: a loop with its pool, or without loops
// a strand of the listener's executor.
struct Home {
  asio::any_io_executor executor;
  UpstreamPool* pool;
  std::optional<std::size_t> loop;
};

Home nextHome(ProxyServer::Core& core) {
  const auto& loops = core.deps.loops;
  if (loops.empty()) return {asio::make_strand(core.ex), core.deps.pools.front().get(), std::nullopt};
  std::size_t i = core.deps.loopChoice->pick();
  return {loops[i], core.deps.pools[i].get(), i};
}

Task<void> acceptLoop(std::shared_ptr<ProxyServer::Core> core) {
  const std::string failure = core->scheme == "https" ? "HTTPS server error" : "HTTP server error";
  async::AcceptBackoff backoff;
  bool capped = false;
  for (;;) {
    // At the cap the backlog holds newcomers until a connection ends.
    if (atCap(*core)) {
      if (!capped) core->deps.log.warn("connection limit reached", {{"limit", core->cap}});
      capped = true;
      co_await pause(core->ex, std::chrono::milliseconds(10));
      if (core->isClosing()) co_return;
      continue;
    }
    capped = false;
    auto [connEx, pool, loop] = nextHome(*core);
    auto [ec, sock] = co_await core->acceptor.async_accept(connEx, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !core->acceptor.is_open() || core->isClosing()) co_return;
      // Out of descriptors and the like: keep serving once it passes.
      if (backoff.firstOfRun()) core->deps.log.error(failure, {{"error", ec.message()}});
      co_await pause(core->ex, backoff.next());
      continue;
    }
    backoff.reset();
    boost::system::error_code pe;
    auto remote = sock.remote_endpoint(pe);
    std::string peer;
    if (!pe) {
      auto a = remote.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      peer = a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(remote.port())
                       : a.to_string() + ":" + std::to_string(remote.port());
    }
    sock.set_option(tcp::no_delay(true), pe);
    auto stream = std::make_shared<PlainStream>(std::move(sock));
    auto handle = std::make_shared<ConnHandle>();
    handle->executor = connEx;
    if (loop) handle->loop = core->deps.loopChoice->count(*loop);
    handle->stream = stream.get();
    {
      std::lock_guard lock(core->mu);
      if (core->closing) co_return;
      core->conns.insert(handle);
    }
    if (core->scheme == "https")
      async::spawn(connEx, "proxy connection", handshakeAndServe(core, stream, handle, peer, pool), core->deps.log);
    else
      async::spawn(connEx, "proxy connection", serveConnection(core, stream, handle, peer, pool), core->deps.log);
  }
}

bool noConnections(ProxyServer::Core& core) {
  std::lock_guard lock(core.mu);
  return core.conns.empty();
}

// Requests in flight get the drain timeout to finish; then their
// connections close, and a connection stuck on a silent target gets one
// second more to go.
Task<void> drainConnections(std::shared_ptr<ProxyServer::Core> core) {
  auto until = std::chrono::steady_clock::now() + core->deps.limits.drainTimeout;
  while (!noConnections(*core) && std::chrono::steady_clock::now() < until)
    co_await pause(core->ex, std::chrono::milliseconds(10));
  {
    std::lock_guard lock(core->mu);
    for (auto& h : core->conns) {
      asio::post(h->executor, [core, h] {
        std::lock_guard inner(core->mu);
        boost::system::error_code ignored;
        if (h->stream) h->stream->close(ignored);
      });
    }
  }
  auto last = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!noConnections(*core) && std::chrono::steady_clock::now() < last)
    co_await pause(core->ex, std::chrono::milliseconds(10));
}

}  // namespace

ProxyServer::ProxyServer(asio::any_io_executor ex, std::string scheme, std::string addr, ServeDeps deps)
    : core_(std::make_shared<Core>(ex, std::move(scheme), std::move(addr), std::move(deps))) {}

ProxyServer::~ProxyServer() { shutdown(); }

void ProxyServer::start() {
  auto portText = core_->port;
  int port = 0;
  try {
    port = std::stoi(portText);
  } catch (const std::exception&) {
    throw Error("listen tcp " + core_->addr + ": address " + portText + ": invalid port");
  }
  boost::system::error_code ec;
  auto& a = core_->acceptor;
  tcp::endpoint ep(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
  a.open(ep.protocol(), ec);
  if (ec) {
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    a.open(ep.protocol(), ec);
  } else {
    a.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) throw listenError(core_->addr, "socket", ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) {
    a.close();
    throw listenError(core_->addr, "bind", ec);
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    throw listenError(core_->addr, "listen", ec);
  }
  async::spawn(core_->ex, "proxy accept", acceptLoop(core_), core_->deps.log);
}

int ProxyServer::boundPort() const {
  boost::system::error_code ec;
  auto ep = core_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void ProxyServer::shutdown() {
  std::vector<std::shared_ptr<ConnHandle>> idle;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closing) return;
    core_->closing.store(true);
    for (auto& h : core_->conns)
      if (h->idle.load()) idle.push_back(h);
  }
  auto core = core_;
  // Closed at once, so the port is free when this returns.
  boost::system::error_code ignored;
  core->acceptor.close(ignored);
  for (auto& h : idle) {
    asio::post(h->executor, [core, h] {
      std::lock_guard lock(core->mu);
      boost::system::error_code ignored;
      if (h->stream && h->idle) h->stream->close(ignored);
    });
  }
}

Task<void> ProxyServer::drained() { return drainConnections(core_); }

}  // namespace wendrift::modules::proxy
