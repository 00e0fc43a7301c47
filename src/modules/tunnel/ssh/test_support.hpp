/*
 * Supplies what the tests need around a connection: scratch files, keys made by command-line
 * tools, child processes and coroutines that move byte patterns through streams. run() joins the
 * two worlds: it starts a coroutine on the runtime and blocks the calling test thread until the
 * result or exception is there. The stream helpers depend on each other's end of data, since
 * readAll and echo finish only when the other side ends its direction, as writeAll does on
 * request.
 */
#pragma once
// Helpers of this package's tests: child processes, temp files, test
// certificates and host keys, and byte patterns pushed through streams.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "modules/tunnel/ssh/crypto.hpp"
#include "modules/tunnel/transport/transport.hpp"

extern char** environ;

namespace wendrift::tunnel::ssh::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;

inline bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place and returns a pointer into this string, so it
    // must be a writable variable that lives until path_ has its copy.
    std::string tmpl = (fs::temp_directory_path() / "wd-ssh-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                     fs::perms::owner_write) {
  // The temporary stream is closed at the end of this statement, so the text is written before the
  // permissions change.
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

// The result is the raw status of system(), not an exit code: on Linux, exit code 1 comes back as
// 256. Callers compare it with zero only.
inline int runCommand(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A self-signed certificate for 127.0.0.1 and localhost, its own CA.
inline void makeCertificate(const TempDir& dir) {
  int rc = runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                      "/CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                      (dir / "tls.key").string() + " -out " + (dir / "tls.crt").string());
  if (rc != 0) throw std::runtime_error("openssl req failed");
}

// ssh-keygen asks before overwriting a file, so path must not exist yet. The public key is written
// beside it with .pub added.
inline void makeHostKey(const fs::path& path) {
  if (runCommand("ssh-keygen -q -t ed25519 -N '' -f " + path.string()) != 0)
    throw std::runtime_error("ssh-keygen failed");
}

// A child process; its stdout is read line by line.
class Process {
 public:
  // stdinFd/stdoutFd: -1 for /dev/null and a pipe. stderr goes to errPath.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int stdinFd, int stdoutFd,
          const std::string& errPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipeFds[2] = {-1, -1};
    if (stdoutFd < 0) {
      if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
      posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
      // The child gives up its copy of the read end, so that the parent's out_ is the only reader.
      posix_spawn_file_actions_addclose(&fa, pipeFds[0]);
    } else {
      posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
    }
    if (stdinFd < 0)
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // Pointers are taken only after env is complete, because a growing vector would move its
    // strings. Both arrays must end in a null pointer.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // With the group attribute left at its default of 0 the child leads a new process group, so
    // Ctrl-C in the terminal does not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // posix_spawn does not search PATH, so argv[0] must be a path to the program. Errors come back
    // as the return value.
    int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // While the parent kept this write end open, readLine would never see the end of output after
    // the child exits.
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    if (rc != 0) throw std::runtime_error("spawn " + argv[0] + " failed");
    if (pipeFds[0] >= 0) out_ = ::fdopen(pipeFds[0], "r");
  }
  ~Process() {
    // After wait() has reaped the child, its pid may belong to another process, so it must not be
    // signalled again.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  // The next line of stdout without its newline; empty at end of output.
  std::string readLine() {
    std::string line;
    if (!out_) return line;
    int c;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') line += char(c);
    return line;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    // A death by signal is reported the way shells do it: SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  FILE* out_ = nullptr;
};

inline std::string readText(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a coroutine on the runtime and waits for it on the calling thread.
template <class T>
T run(async::Runtime& rt, Task<T> task) {
  // get() rethrows what the task threw. Calling this from a runtime thread would block a thread
  // that the task may need.
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// The pattern the peer scripts use too: bytes 0..255 over and over.
inline Bytes pattern(std::size_t n) {
  Bytes b(n);
  // The value wraps at 256: index 257 holds 257 & 0xff = 1.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i & 0xff);
  return b;
}

inline std::string toHex(ByteView b) {
  static const char* x = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    // The high half comes first: 0xaf becomes "a", then "f".
    s += x[c >> 4];
    s += x[c & 15];
  }
  return s;
}

inline std::string hexDigest(ByteView b) { return toHex(crypto::sha256(b)); }

// Reads until end of stream.
inline Task<Bytes> readAll(std::shared_ptr<Stream> s, std::size_t readSize = 16 * 1024) {
  AsyncStream as(s);
  Bytes out;
  std::vector<std::uint8_t> buf(readSize);
  for (;;) {
    auto [ec, n] = co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes are kept before ec is examined, so data that arrives together with an error or eof
    // still counts.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec == asio::error::eof) co_return out;
    if (ec) throw boost::system::system_error(ec);
  }
}

// data is taken by value so that it lives in the coroutine's frame until the write is done.
inline Task<void> writeAll(std::shared_ptr<Stream> s, Bytes data, bool thenEof) {
  AsyncStream as(s);
  co_await asio::async_write(as, asio::buffer(data), asio::use_awaitable);
  if (thenEof) s->closeWrite();
}

// Writes data (then EOF) while reading the peer's answer to its end.
inline Task<Bytes> sendAndReceive(std::shared_ptr<Stream> s, Bytes data) {
  using namespace asio::experimental::awaitable_operators;
  // Both run at once. Writing everything first could stall for good against an echoing peer: its
  // answers would fill the window unread, and it would stop reading. If one side fails, the other
  // is cancelled.
  co_return co_await (writeAll(s, std::move(data), true) && readAll(s));
}

// Echoes everything back, then ends its own direction.
inline Task<std::size_t> echo(std::shared_ptr<Stream> s) {
  AsyncStream as(s);
  std::vector<std::uint8_t> buf(16 * 1024);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Each chunk is written back in full before the next read reuses buf.
    if (n) co_await asio::async_write(as, asio::buffer(buf.data(), n), asio::use_awaitable);
    total += n;
    if (ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec);
  }
  s->closeWrite();
  co_return total;
}

}  // namespace wendrift::tunnel::ssh::testing
