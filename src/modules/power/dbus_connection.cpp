/*
 * Connects to a message bus over a Unix socket and exchanges whole messages with it in coroutines.
 * open() has to come first: it turns the address list into socket paths, tries them in order, runs
 * the text handshake and makes the Hello call, whose reply gives the unique name. After that
 * send() numbers and writes messages, and receive() cuts frames out of in_. The handshake reads
 * into the same buffer, so bytes that arrive early are kept for the next reader.
 */
#include "modules/power/dbus_connection.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/error.hpp"
#include "base/strings.hpp"

namespace wendrift::modules::power::dbus {

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

// Operations return their error code instead of throwing, so connectFirst can move on to the next
// path and the others can throw Error through fail().
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// The authentication exchange is a few short lines.
constexpr std::size_t kMaxAuthLine = 4096;

[[noreturn]] void fail(const boost::system::error_code& ec) { throw Error(lowerFirst(ec.message())); }

// Undoes the address syntax's %xx escapes; nullopt on a broken one.
std::optional<std::string> unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // Both digits must be present. In "a%2f" i is 1 and 3 < 4 holds, giving 2 * 16 + 15 = 47, a
    // slash; in "a%2" 3 < 3 fails and the value is rejected.
    int hi = i + 2 < v.size() ? hexDigitValue(v[i + 1]) : -1;
    int lo = hi >= 0 ? hexDigitValue(v[i + 2]) : -1;
    if (lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The first path or abstract key decides the result. Other keys are passed over, but a pair
// without an equals sign rejects the whole entry.
std::optional<std::string> unixSocketPath(std::string_view entry) {
  constexpr std::string_view kUnix = "unix:";
  if (entry.substr(0, kUnix.size()) != kUnix) return std::nullopt;
  entry.remove_prefix(kUnix.size());
  while (!entry.empty()) {
    std::string_view pair = entry.substr(0, entry.find(','));
    // The extra 1 steps over the comma; min covers the last pair, which has none.
    entry.remove_prefix(std::min(entry.size(), pair.size() + 1));
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = pair.substr(0, eq);
    if (key != "path" && key != "abstract") continue;
    auto value = unescape(pair.substr(eq + 1));
    if (!value || value->empty()) return std::nullopt;
    // On Linux a leading NUL marks a name in the abstract socket namespace.
    return key == "path" ? *value : std::string(1, '\0') + *value;
  }
  return std::nullopt;
}


}  // namespace

std::string systemBusAddress() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A variable that is set but empty counts as unset.
  return env && *env ? env : "unix:path=/run/dbus/system_bus_socket";
}

std::vector<std::string> unixSocketPaths(std::string_view addresses) {
  std::vector<std::string> paths;
  while (!addresses.empty()) {
    std::string_view entry = addresses.substr(0, addresses.find(';'));
    addresses.remove_prefix(std::min(addresses.size(), entry.size() + 1));
    if (auto path = unixSocketPath(entry)) paths.push_back(std::move(*path));
  }
  return paths;
}

Message busCall(std::string member, std::string stringArgument) {
  Message m;
  m.destination = "org.freedesktop.DBus";
  m.path = "/org/freedesktop/DBus";
  m.interface = "org.freedesktop.DBus";
  m.member = std::move(member);
  // An empty argument means a call without a body, so signature and body are set together or not
  // at all.
  if (!stringArgument.empty()) {
    m.signature = "s";
    m.body = BodyWriter().string(stringArgument).take();
  }
  return m;
}

std::string errorText(const Message& m) {
  // Only the first value is read, so a signature with more types after the string will do. A body
  // that fails to decode falls through to the error name.
  if (m.signature.substr(0, 1) == "s") {
    try {
      std::string text = BodyReader(m).string();
      if (!text.empty()) return text;
    } catch (const Error&) {
    }
  }
  return m.errorName;
}

Task<void> Connection::open(std::string addresses) {
  auto paths = unixSocketPaths(addresses);
  if (paths.empty()) throw Error("no Unix socket in bus address \"" + addresses + "\"");
  co_await connectFirst(paths);
  co_await authenticate();
  Message call = busCall("Hello");
  std::uint32_t hello = co_await send(call);
  for (;;) {
    Message reply = co_await receive();
    // The bus may send other messages, such as signals, before the reply; they are dropped here.
    if (reply.replySerial != hello) continue;
    if (reply.type == MessageType::Error) throw Error(errorText(reply));
    uniqueName_ = BodyReader(reply).string();
    co_return;
  }
}

Task<void> Connection::connectFirst(const std::vector<std::string>& paths) {
  boost::system::error_code last;
  for (const std::string& path : paths) {
    boost::system::error_code ignored;
    // async_connect opens a closed socket by itself, so closing first gives each path a fresh one.
    socket_.close(ignored);
    stream_protocol::endpoint endpoint(path);
    auto [ec] = co_await socket_.async_connect(endpoint, kAwait);
    if (!ec) co_return;
    last = ec;
  }
  // Reports the last path's error. open() has already refused an empty list, so at least one
  // attempt was made.
  fail(last);
}

Task<void> Connection::authenticate() {
  // A NUL byte first (it may carry credentials), then EXTERNAL with the uid
  // in hexadecimal ASCII; the bus checks it against the socket's peer.
  std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hexEncode(std::to_string(::getuid())) + "\r\n";
  auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(auth), kAwait);
  if (wec) fail(wec);
  auto [rec, n] = co_await asio::async_read_until(socket_, asio::dynamic_buffer(in_, kMaxAuthLine), "\r\n", kAwait);
  if (rec) fail(rec);
  std::string line = in_.substr(0, n - 2);
  // n counts through the line's CRLF. The read may have taken in more, and those bytes stay in in_
  // for receive().
  in_.erase(0, n);
  if (line.rfind("OK ", 0) != 0) throw Error("authentication refused: " + line);
  auto [bec, bn] = co_await asio::async_write(socket_, asio::buffer(std::string_view("BEGIN\r\n")), kAwait);
  if (bec) fail(bec);
}

Task<std::uint32_t> Connection::send(const Message& m) {
  // The caller's message is left unnumbered; the copy and its bytes live in the coroutine frame
  // until the write ends.
  Message numbered = m;
  numbered.serial = ++serial_;
  std::string bytes = encode(numbered);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kAwait);
  if (ec) fail(ec);
  co_return numbered.serial;
}

Task<Message> Connection::receive() {
  std::array<char, 4096> chunk;
  for (;;) {
    // Size 0 means the fixed header is still incomplete, so more must be read before the length is
    // known.
    std::size_t size = frameSize(in_);
    if (size != 0 && in_.size() >= size) {
      Message m = decode(std::string_view(in_).substr(0, size));
      in_.erase(0, size);
      co_return m;
    }
    // Read into a buffer of the frame's own, so a read cancelled with it
    // leaves in_ whole.
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kAwait);
    in_.append(chunk.data(), n);
    if (ec) fail(ec);
  }
}

}  // namespace wendrift::modules::power::dbus
