/*
 * Opens Unix-domain stream sockets from both ends and asks the kernel for a peer's user id.
 * Listener::listen binds the path and records the device and inode of the file it made; removeFile
 * compares them before it unlinks. Both close and the destructor go through removeFile, where
 * closed_ lets a single call act.
 */
#include "rpctransport/rpctransport.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/error.hpp"

namespace wendrift::rpctransport {

namespace asio = boost::asio;
using boost::asio::local::stream_protocol;

namespace {

// Asio throws for a path longer than sockaddr_un holds; the kernel's answer
// to such a path is EINVAL, and that is what callers see.
bool fitsSocketAddress(const std::string& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

}  // namespace

asio::awaitable<Socket> dial(const std::string& address, std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<Socket>(ex);
  auto connect = [sock, address]() -> asio::awaitable<void> {
    if (!fitsSocketAddress(address)) throw Error(fmt::format("dial unix {}: connect: invalid argument", address));
    auto [ec] = co_await sock->async_connect(stream_protocol::endpoint(address), asio::as_tuple(asio::use_awaitable));
    if (ec) throw Error(fmt::format("dial unix {}: {}", address, ec.message()));
  };
  try {
    co_await async::withTimeout(timeout, connect());
  } catch (const Error& e) {
    // The deadline error is reworded to read like a dial failure; other errors pass through as
    // they are.
    if (is(e, errors::kDeadlineExceeded)) throw Error(fmt::format("dial unix {}: i/o timeout", address));
    throw;
  }
  co_return std::move(*sock);
}

std::shared_ptr<Listener> Listener::listen(const asio::any_io_executor& ex, const std::string& address) {
  Acceptor a(ex);
  boost::system::error_code ec;
  if (!fitsSocketAddress(address)) throw Error(fmt::format("listen unix {}: bind: invalid argument", address));
  a.open(stream_protocol(), ec);
  if (!ec) a.bind(stream_protocol::endpoint(address), ec);
  if (ec) throw Error(fmt::format("listen unix {}: bind: {}", address, ec.message()));
  ::chmod(address.c_str(), 0600);
  // Listening starts after the chmod: until then a connect is refused, so nobody gets in while the
  // file still has the mode the umask gave it.
  a.listen(asio::socket_base::max_listen_connections, ec);
  // bind has already made the file, and no Listener exists yet to remove it.
  if (ec) {
    ::unlink(address.c_str());
    throw Error(fmt::format("listen unix {}: {}", address, ec.message()));
  }
  struct stat st {};
  ::lstat(address.c_str(), &st);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Listener>(new Listener(std::move(a), address, st.st_dev, st.st_ino));
}

Listener::Listener(Acceptor a, std::string path, dev_t dev, ino_t ino)
    : acceptor_(std::move(a)), path_(std::move(path)), dev_(dev), ino_(ino) {}

Listener::~Listener() { removeFile(); }

void Listener::removeFile() {
  // Test and set are one atomic step, so concurrent calls, or a close followed by the destructor,
  // unlink at most once.
  if (closed_.exchange(true)) return;
  struct stat st {};
  // lstat judges a symbolic link at the path by the link's own inode, not by its target's.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

// The file goes away on the calling thread, the acceptor later on its executor. The posted handler
// holds self, which keeps the listener alive until it has run.
void Listener::close() {
  removeFile();
  // The acceptor belongs to its executor; closing there keeps Asio's
  // per-object thread rules.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
}

long peerUid(Socket& s) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
}

}  // namespace wendrift::rpctransport
