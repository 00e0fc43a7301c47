/*
 * Decides whether this process may run as the daemon, from two signals: a connection attempt to
 * the address and a non-blocking lock on a file. acquireLock repeats both until it gets the lock,
 * a daemon answers, or a silent holder outlasts the wait. The lock lasts as long as the
 * InstanceLock it returns, so the caller has to keep that object.
 */
#include "daemon/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "rpctransport/rpctransport.hpp"

namespace wendrift::daemon {

namespace asio = boost::asio;
using namespace std::chrono_literals;

async::Task<bool> probe(const std::string& address) {
  try {
    auto sock = co_await rpctransport::dial(address, 500ms);
    boost::system::error_code ec;
    // The error_code overload does not throw, so a failed close cannot reach the catch and turn a
    // successful dial into false.
    sock.close(ec);
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

namespace {

// The lock, or an empty one when another process holds it.
InstanceLock tryLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Error::fromErrno("open", path, errno);
  // Owns fd from here on, so the empty return and the throw below both close it.
  InstanceLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return InstanceLock();
    throw Error::fromErrno("flock", path, errno);
  }
}

}  // namespace

async::Task<InstanceLock> acquireLock(std::string address, std::string socketPath, std::string lockPath,
                                      LockOptions opts) {
  // Checked only after a failed try, so even a zero wait gets one attempt at the lock.
  auto deadline = std::chrono::steady_clock::now() + opts.waitForHolder;
  for (;;) {
    bool running = co_await probe(address);
    if (running) throw Error(kErrDaemonRunning);
    InstanceLock lock = tryLock(lockPath);
    if (lock.held()) {
      // A daemon that got the lock first and answers by now has won.
      bool raced = co_await probe(address);
      if (raced) throw Error(kErrDaemonRunning);
      ::unlink(socketPath.c_str());
      co_return std::move(lock);
    }
    // Held, but nothing answers: a daemon is starting or still stopping.
    if (std::chrono::steady_clock::now() >= deadline) throw Error(kErrDaemonRunning);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace wendrift::daemon
