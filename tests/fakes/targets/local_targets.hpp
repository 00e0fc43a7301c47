#pragma once
// Local services on ephemeral loopback ports, standing in for what a
// developer runs behind a tunnel: an HTTP(S) server and a TCP echo.

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace wendrift::fakes {

// Accepts on an ephemeral loopback port and serves each connection.
class LoopbackServer {
 public:
  explicit LoopbackServer(boost::asio::any_io_executor ex);
  virtual ~LoopbackServer();
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 protected:
  // Called by the derived constructor, once serve() can run.
  void startAccepting();
  virtual boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock) = 0;

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::ip::tcp::acceptor acceptor_;
};

// What the local HTTP target saw of one request.
struct Seen {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string body;
};

// A local HTTP target. Paths: /sse streams two events, the second only
// after releaseSse(), and /hang answers nothing until then; /ws switches
// protocols and echoes raw bytes; /websocket is a WebSocket echo;
// /bytes/<n> answers n bytes; /own-errors answers with X-Wendrift-Error
// headers of its own; /early-401 refuses before reading the body and
// closes; /close and /http10 say the connection ends but keep it open (a
// request that still comes on it is answered with X-Reused); anything else
// answers 200 with the request body.
class LocalHttpTarget : public LoopbackServer {
 public:
  // With tls, every connection is TLS first.
  explicit LocalHttpTarget(boost::asio::any_io_executor ex, boost::asio::ssl::context* tls = nullptr);
  std::vector<Seen> seen() const;
  void releaseSse() { sseReleased_ = true; }
  // Off: requests are served but not kept for seen().
  void setRecording(bool on) { recording_ = on; }

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock) override;
  template <class Socket>
  boost::asio::awaitable<void> handle(Socket& sock);

  boost::asio::ssl::context* tls_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<bool> sseReleased_{false};
  std::atomic<bool> recording_{true};
};

// Reads until the client half-closes, then answers "got:" and the bytes.
class TcpEchoTarget : public LoopbackServer {
 public:
  explicit TcpEchoTarget(boost::asio::any_io_executor ex);

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock) override;
};

// Definitions, here so that every test that includes this links without more.

inline LoopbackServer::LoopbackServer(boost::asio::any_io_executor ex)
    : acceptor_(ex, {boost::asio::ip::address_v4::loopback(), 0}) {}

inline LoopbackServer::~LoopbackServer() {
  boost::system::error_code ignore;
  acceptor_.close(ignore);
}

inline void LoopbackServer::startAccepting() {
  boost::asio::co_spawn(acceptor_.get_executor(), acceptLoop(), boost::asio::detached);
}

inline boost::asio::awaitable<void> LoopbackServer::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    boost::asio::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), boost::asio::detached);
  }
}

inline LocalHttpTarget::LocalHttpTarget(boost::asio::any_io_executor ex, boost::asio::ssl::context* tls)
    : LoopbackServer(ex), tls_(tls) {
  startAccepting();
}

inline std::vector<Seen> LocalHttpTarget::seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

inline boost::asio::awaitable<void> LocalHttpTarget::serve(boost::asio::ip::tcp::socket sock) {
  if (!tls_) {
    co_await handle(sock);
    co_return;
  }
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> secure(std::move(sock), *tls_);
  auto [ec] = co_await secure.async_handshake(boost::asio::ssl::stream_base::server,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!ec) co_await handle(secure);
}

namespace detail {

// Echoes every message until the client closes.
template <class Socket>
boost::asio::awaitable<void> echoWebSocket(Socket& sock,
                                           boost::beast::http::request<boost::beast::http::string_body> req) {
  boost::beast::websocket::stream<Socket&> ws(sock);
  auto [aec] = co_await ws.async_accept(req, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (aec) co_return;
  boost::beast::flat_buffer msg;
  for (;;) {
    auto [rec, rn] = co_await ws.async_read(msg, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (rec) co_return;
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(msg.data(), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (wec) co_return;
    msg.consume(msg.size());
  }
}

// Answers n bytes of filler, streamed.
template <class Socket>
boost::asio::awaitable<bool> writeBytes(Socket& sock, std::uint64_t n) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  auto [hec, hn] = co_await boost::asio::async_write(sock, boost::asio::buffer(head),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
  if (hec) co_return false;
  std::vector<char> chunk(256 * 1024, 'x');
  for (std::uint64_t sent = 0; sent < n;) {
    auto len = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), n - sent));
    auto [ec, wn] = co_await boost::asio::async_write(sock, boost::asio::buffer(chunk.data(), len),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return false;
    sent += wn;
  }
  co_return true;
}

}  // namespace detail

template <class Socket>
boost::asio::awaitable<void> LocalHttpTarget::handle(Socket& sock) {
  boost::beast::flat_buffer buf;
  bool saidClose = false;
  for (;;) {
    boost::beast::http::request_parser<boost::beast::http::string_body> p;
    p.body_limit(boost::none);
    auto [hec, hn] =
        co_await boost::beast::http::async_read_header(sock, buf, p, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!hec && p.get().target() == "/early-401") {
      // Refuses before reading the body, as servers do with a missing login
      // or an oversized upload.
      std::string denied = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndenied";
      co_await boost::asio::async_write(sock, boost::asio::buffer(denied),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return;
    }
    boost::system::error_code ec = hec;
    if (!ec) {
      auto [rec, rn] =
          co_await boost::beast::http::async_read(sock, buf, p, boost::asio::as_tuple(boost::asio::use_awaitable));
      ec = rec;
    }
    if (!ec && saidClose) {
      // The answer before said this connection ends: a request on it is a
      // client's fault.
      std::string reused = "HTTP/1.1 200 OK\r\nX-Reused: yes\r\nContent-Length: 0\r\n\r\n";
      co_await boost::asio::async_write(sock, boost::asio::buffer(reused),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      continue;
    }
    if (ec && ec != boost::beast::http::error::end_of_stream) {
      // As real servers do, a garbled request gets a 400 before the close.
      std::string bad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
      co_await boost::asio::async_write(sock, boost::asio::buffer(bad),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (ec) co_return;
    auto req = p.release();
    std::string path(req.target());
    if (recording_) {
      Seen s{std::string(req.method_string()), path, {}, req.body()};
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s.headers[name] = std::string(f.value());
      }
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(s));
    }
    if (path == "/websocket") {
      co_await detail::echoWebSocket(sock, std::move(req));
      co_return;
    }
    if (path == "/ws") {
      std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
      co_await boost::asio::async_write(sock, boost::asio::buffer(head),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      // Bytes the client sent behind the request may already be buffered.
      std::string early(static_cast<const char*>(buf.data().data()), buf.size());
      if (!early.empty())
        co_await boost::asio::async_write(sock, boost::asio::buffer(early),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
      std::vector<char> b(4096);
      for (;;) {
        auto [rec, rn] =
            co_await sock.async_read_some(boost::asio::buffer(b), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (rec) co_return;
        co_await boost::asio::async_write(sock, boost::asio::buffer(b.data(), rn),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
      }
    }
    if (path == "/hang") {
      boost::asio::steady_timer t(sock.get_executor());
      while (!sseReleased_) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      co_return;
    }
    if (path == "/sse") {
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
          "9\r\ndata: 1\n\n\r\n";
      co_await boost::asio::async_write(sock, boost::asio::buffer(head),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      boost::asio::steady_timer t(sock.get_executor());
      while (!sseReleased_) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      std::string rest = "9\r\ndata: 2\n\n\r\n0\r\n\r\n";
      co_await boost::asio::async_write(sock, boost::asio::buffer(rest),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      continue;
    }
    if (path.starts_with("/bytes/")) {
      std::uint64_t count = 0;
      std::from_chars(path.data() + 7, path.data() + path.size(), count);
      bool ok = co_await detail::writeBytes(sock, count);
      if (!ok) co_return;
      continue;
    }
    if (path == "/close" || path == "/http10") {
      // Says the connection ends, but leaves it open.
      std::string last = path == "/close" ? "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nlast"
                                          : "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nlast";
      co_await boost::asio::async_write(sock, boost::asio::buffer(last),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      saidClose = true;
      continue;
    }
    boost::beast::http::response<boost::beast::http::string_body> res{boost::beast::http::status::ok, 11};
    res.set("X-Path", path);
    if (path == "/own-errors") {
      res.set("X-Wendrift-Error", "WD9999");
      res.set("X-Wendrift-Error-Target", "elsewhere");
    }
    res.body() = std::move(req.body());
    res.prepare_payload();
    auto [wec, wn] =
        co_await boost::beast::http::async_write(sock, res, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (wec) co_return;
  }
}

inline TcpEchoTarget::TcpEchoTarget(boost::asio::any_io_executor ex) : LoopbackServer(ex) { startAccepting(); }

inline boost::asio::awaitable<void> TcpEchoTarget::serve(boost::asio::ip::tcp::socket sock) {
  std::string data;
  auto read = co_await boost::asio::async_read(sock, boost::asio::dynamic_buffer(data),
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)read;  // the client's half-close ends the read
  std::string reply = "got:" + data;
  co_await boost::asio::async_write(sock, boost::asio::buffer(reply),
                                    boost::asio::as_tuple(boost::asio::use_awaitable));
  boost::system::error_code ignore;
  sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignore);
}

}  // namespace wendrift::fakes
