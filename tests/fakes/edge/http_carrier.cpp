#include "fakes/edge/http_carrier.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "modules/tunnel/wire/frame_header.hpp"

namespace wendrift::fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::beast::flat_buffer;
using boost::beast::string_view;
using boost::system::error_code;
using tunnel::Task;

// Note for every coroutine here: no temporaries with destructors inside a
// co_await expression; g++ 12 destroys them twice.

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Finds where one message ends in a connection's bytes, which pass on
// untouched; keeps nothing of the message but what framing needs.
template <bool isRequest>
class MessageBounds : public http::basic_parser<isRequest> {
 public:
  MessageBounds() {
    this->eager(true);
    this->header_limit(kMaxHead);
    this->body_limit(boost::none);
  }
  bool headRequest() const { return head_; }
  int status() const { return status_; }

 private:
  void on_request_impl(http::verb method, string_view, string_view, int, error_code&) override {
    head_ = method == http::verb::head;
  }
  void on_response_impl(int code, string_view, int, error_code&) override { status_ = code; }
  void on_field_impl(http::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  bool head_ = false;
  int status_ = 0;
};

std::string_view textOf(const flat_buffer& b) {
  return {static_cast<const char*>(b.data().data()), b.size()};
}

enum class Carried {
  whole,      // the message passed, up to its last byte
  cut,        // its source ended or the other side refused it midway
  unparsed,   // not HTTP: what was read is still in pending
};

// Passes one message from `from` to `to` as its bytes arrive. pending holds
// bytes read ahead: the message's own are taken from it, what follows stays.
// lead, when not empty, goes out in the same write as the first bytes.
template <bool isRequest, class From, class To>
Task<Carried> carryMessage(From& from, To& to, flat_buffer& pending, MessageBounds<isRequest>& bounds,
                           std::string& lead) {
  for (;;) {
    while (pending.size() && !bounds.is_done()) {
      error_code ec;
      std::size_t used = bounds.put(pending.data(), ec);
      if (ec && ec != http::error::need_more) co_return Carried::unparsed;
      if (used == 0) break;
      const std::array<asio::const_buffer, 2> out{asio::buffer(lead), asio::buffer(pending.data().data(), used)};
      auto [wec, wn] = co_await asio::async_write(to, out, kTuple);
      if (wec) co_return Carried::cut;
      lead.clear();
      pending.consume(used);
    }
    if (bounds.is_done()) co_return Carried::whole;
    // Straight into pending: a body's bytes are copied by no one here.
    auto [rec, n] = co_await from.async_read_some(pending.prepare(kChunk), kTuple);
    pending.commit(n);
    if (rec && n == 0) {
      // A message without length ends with its connection.
      error_code ec;
      if (pending.size() == 0) bounds.put_eof(ec);
      co_return !ec && bounds.is_done() ? Carried::whole : Carried::cut;
    }
  }
}

// Passes `first`, then everything `from` sends until it ends.
template <class From, class To>
Task<void> pipe(From& from, To& to, std::string first) {
  if (!first.empty()) {
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(first), kTuple);
    if (wec) co_return;
  }
  std::vector<char> buf(kChunk);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (n) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
    }
    if (rec) co_return;
  }
}

// Reads until pending holds a whole request head; false when the visitor
// ended first or sent more than a head may hold.
Task<bool> readHead(tcp::socket& sock, flat_buffer& pending) {
  while (textOf(pending).find("\r\n\r\n") == std::string_view::npos) {
    if (pending.size() > kMaxHead) co_return false;
    auto [ec, n] = co_await sock.async_read_some(pending.prepare(8 * 1024), kTuple);
    pending.commit(n);
    if (ec && n == 0) co_return false;
  }
  co_return true;
}

// The Host header's name without port, or empty.
std::string hostOf(std::string_view head) {
  std::size_t pos = 0;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    auto line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != "host") continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (auto p = value.rfind(':'); p != std::string_view::npos && value.find(']') == std::string_view::npos)
      value = value.substr(0, p);
    return std::string(value);
  }
  return {};
}

// What one exchange left for the connection.
struct Exchange {
  std::shared_ptr<tunnel::Stream> stream;
  // The frame header, sent with the request's first bytes: one write, so
  // the daemon finds header and request head in one read.
  std::string frameHeader;
  MessageBounds<true> request;
  Carried sent = Carried::cut;
  bool reusable = false;
};

// Visitor to daemon: the request, then for an upgrade (or bytes that are
// not HTTP) everything the visitor sends.
Task<void> carryUp(tcp::socket& sock, flat_buffer& pending, Exchange& x) {
  tunnel::AsyncStream to(x.stream);
  x.sent = co_await carryMessage(sock, to, pending, x.request, x.frameHeader);
  if (x.sent == Carried::whole && !x.request.upgrade()) co_return;
  if (x.sent != Carried::cut) {
    std::string first = std::move(x.frameHeader) + std::string(textOf(pending));
    pending.clear();
    co_await pipe(sock, to, std::move(first));
  }
  x.stream->closeWrite();
}

// Daemon to visitor: the answer, past any interim 1xx; after a 101 (or an
// answer that is not HTTP) everything the daemon sends.
Task<void> carryDown(tcp::socket& sock, Exchange& x) {
  tunnel::AsyncStream from(x.stream);
  flat_buffer pending;
  Carried got = Carried::cut;
  int status = 0;
  bool keepAlive = false;
  for (;;) {
    MessageBounds<false> answer;
    if (x.request.headRequest()) answer.skip(true);
    std::string none;
    got = co_await carryMessage(from, sock, pending, answer, none);
    status = answer.status();
    keepAlive = answer.keep_alive();
    if (got != Carried::whole || status >= 200 || status == 101) break;
  }
  if (got == Carried::whole && status != 101) {
    // The daemon ends the stream after its answer; anything more is not
    // part of it, and the connection cannot go on.
    std::vector<char> buf(1024);
    bool extra = pending.size() != 0;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      extra = extra || n != 0;
      if (ec) break;
    }
    x.reusable = keepAlive && !extra && x.sent == Carried::whole && !x.request.upgrade() && x.request.keep_alive();
  } else if (got != Carried::cut) {
    std::string rest(textOf(pending));
    co_await pipe(from, sock, std::move(rest));
  }
  if (x.reusable) co_return;
  error_code ignore;
  sock.shutdown(tcp::socket::shutdown_send, ignore);
  // A request still being sent goes no further.
  if (x.sent != Carried::whole) x.stream->close();
}

}  // namespace

Task<void> carryVisitor(tcp::socket sock, std::shared_ptr<const HttpRoutes> routes) {
  using namespace asio::experimental::awaitable_operators;
  flat_buffer pending;
  // An answer reaches the visitor in several writes (head, body pieces);
  // with Nagle each later one waits for the visitor's delayed ACK.
  error_code nodelay;
  sock.set_option(tcp::no_delay(true), nodelay);
  for (;;) {
    bool headed = co_await readHead(sock, pending);
    if (!headed) break;
    std::string url = routes->urlFor(hostOf(textOf(pending)));
    if (url.empty()) {
      static const std::string kNoTunnel =
          "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      auto r = co_await asio::async_write(sock, asio::buffer(kNoTunnel), kTuple);
      (void)r;
      break;
    }
    Exchange x;
    x.frameHeader = tunnel::wire::encodeFrameHeader(url);
    try {
      x.stream = co_await routes->open(url);
    } catch (const std::exception&) {
    }
    if (!x.stream) break;
    co_await (carryUp(sock, pending, x) && carryDown(sock, x));
    x.stream->close();
    if (!x.reusable) break;
  }
  error_code ignore;
  sock.shutdown(tcp::socket::shutdown_send, ignore);
}

}  // namespace wendrift::fakes
