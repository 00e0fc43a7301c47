/*
 * Builds a throwaway SSH tunnel on loopback and hands it back as one value that owns both
 * processes. startOpenSsh works in a strict order: check the tools, make the keys, write and test
 * the configuration, start sshd, then start the client that forwards a port through it. Each step
 * needs what the one before left in the temporary directory. A step that fails records its reason
 * in `why` and returns at once, so callers test `why` before they use the port. accepting() is the
 * readiness probe for both processes, and firstLines() shortens their error output for the
 * message.
 */
#pragma once
// OpenSSH as the benchmarks' reference: an sshd on a loopback port, run as
// the current user from a temporary directory with its own keys and
// configuration, and an `ssh` client forwarding one port through it.

#include <pwd.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::bench {

// The cipher our SSH client prefers; OpenSSH is held to it so that both
// sides encrypt alike.
inline constexpr const char* kSshCipher = "aes128-gcm@openssh.com";

// A blocking connect needs no io.run(), so the context is there only to build the socket. The
// socket closes on return, so a listener behind the port can see a short connection that sends
// nothing.
inline bool accepting(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// Cuts by characters, not lines: a 700-character text becomes its first 600 plus "...". Trailing
// line ends are stripped so the result fits in one message, and text that is empty after that
// still yields something readable.
inline std::string firstLines(const std::string& text) {
  auto cut = text.size() > 600 ? text.substr(0, 600) + "..." : text;
  while (!cut.empty() && (cut.back() == '\n' || cut.back() == '\r')) cut.pop_back();
  return cut.empty() ? "(no output)" : cut;
}

// sshd and an ssh client forwarding `port` to the target. Empty `why` when
// both are up.
struct OpenSshForward {
  // Members are destroyed in reverse order, so the ssh client goes before the sshd it is connected
  // to.
  std::unique_ptr<testing::Process> sshd, ssh;
  // Stays 0 until sshd is up. A set port does not mean success, because it is chosen before ssh
  // starts.
  std::uint16_t port = 0;
  std::string why;
};

enum class Forwarding { Local, Remote };  // ssh -L, ssh -R

// The directory must be fresh, since copy_file throws if authorized_keys exists, and it must
// outlive the returned processes, which run in it with its keys.
inline OpenSshForward startOpenSsh(const testing::TempDir& dir, Forwarding direction, std::uint16_t targetPort) {
  using namespace std::chrono_literals;
  constexpr const char* kSshd = "/usr/sbin/sshd";
  constexpr const char* kSsh = "/usr/bin/ssh";
  constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
  OpenSshForward f;
  for (const char* tool : {kSshd, kSsh, kKeygen})
    if (::access(tool, X_OK) != 0) {
      f.why = std::string(tool) + " is not installed";
      return f;
    }
  // getpwuid returns static storage that a later passwd lookup may overwrite. The name is read
  // again when the ssh command line is built, so add no lookup in between.
  const passwd* pw = ::getpwuid(::getuid());
  if (!pw) {
    f.why = "no user name for uid " + std::to_string(::getuid());
    return f;
  }
  // The empty -N passphrase lets both keys load without a prompt. ssh-keygen also writes the .pub
  // files, one of which becomes authorized_keys below.
  for (const char* key : {"host_key", "client_key"}) {
    auto r = testing::runToEnd({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", dir.file(key)}, {}, dir.path());
    if (r.status != 0) {
      f.why = "ssh-keygen failed: " + firstLines(r.err);
      return f;
    }
  }
  std::filesystem::copy_file(dir.file("client_key.pub"), dir.file("authorized_keys"));
  std::error_code ec;
  // The error is dropped because an ordinary user usually cannot create this directory; the sshd
  // -t run below decides whether the setup is usable.
  std::filesystem::create_directories("/run/sshd", ec);  // privilege separation directory

  const auto sshdPort = static_cast<std::uint16_t>(testing::unusedLoopbackPort());
  // The temporary stream is flushed and closed at the end of this statement, before sshd reads the
  // file. StrictModes is off because sshd may otherwise refuse keys over the modes of a temporary
  // directory's parents.
  std::ofstream(dir.file("sshd_config"))
      << "ListenAddress 127.0.0.1:" << sshdPort << "\nHostKey " << dir.file("host_key") << "\nAuthorizedKeysFile "
      << dir.file("authorized_keys")
      << "\nPubkeyAuthentication yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
         "UsePAM no\nPermitRootLogin prohibit-password\nStrictModes no\nPidFile "
      << dir.file("sshd.pid") << "\nAllowTcpForwarding yes\nLogLevel ERROR\n";
  auto check = testing::runToEnd({kSshd, "-t", "-f", dir.file("sshd_config")}, {}, dir.path());
  if (check.status != 0) {
    f.why = "sshd refused its configuration: " + firstLines(check.err);
    return f;
  }
  // -D keeps sshd in the foreground so that the Process object holds the real server, and -e sends
  // its log to stderr, where err() can pick it up.
  f.sshd =
      std::make_unique<testing::Process>(std::vector<std::string>{kSshd, "-D", "-e", "-f", dir.file("sshd_config")},
                                         std::map<std::string, std::string>{}, dir.path());
  // The wait ends when the port answers or the process exits. The second wait(0ms) tells the two
  // apart, so an early exit fails at once instead of using up the whole timeout.
  if (!testing::eventually([&] { return accepting(sshdPort) || f.sshd->wait(0ms); }) || f.sshd->wait(0ms)) {
    f.why = "sshd did not start: " + firstLines(f.sshd->err());
    return f;
  }

  f.port = static_cast<std::uint16_t>(testing::unusedLoopbackPort());
  const std::string forward = "127.0.0.1:" + std::to_string(f.port) + ":127.0.0.1:" + std::to_string(targetPort);
  const char* flag = direction == Forwarding::Local ? "-L" : "-R";
  // -F /dev/null keeps the user's own ssh settings out of the figures, and BatchMode turns a
  // prompt into a failure. ExitOnForwardFailure makes ssh exit when it cannot bind the port, which
  // the wait below notices.
  f.ssh = std::make_unique<testing::Process>(std::vector<std::string>{kSsh,
                                                                      "-N",
                                                                      "-F",
                                                                      "/dev/null",
                                                                      "-i",
                                                                      dir.file("client_key"),
                                                                      "-o",
                                                                      "IdentitiesOnly=yes",
                                                                      "-o",
                                                                      "BatchMode=yes",
                                                                      "-o",
                                                                      "StrictHostKeyChecking=no",
                                                                      "-o",
                                                                      "UserKnownHostsFile=/dev/null",
                                                                      "-o",
                                                                      "ExitOnForwardFailure=yes",
                                                                      "-o",
                                                                      std::string("Ciphers=") + kSshCipher,
                                                                      "-o",
                                                                      "Compression=no",
                                                                      "-p",
                                                                      std::to_string(sshdPort),
                                                                      flag,
                                                                      forward,
                                                                      std::string(pw->pw_name) + "@127.0.0.1"},
                                             std::map<std::string, std::string>{}, dir.path());
  if (!testing::eventually([&] { return accepting(f.port) || f.ssh->wait(0ms); }) || f.ssh->wait(0ms)) {
    f.why = std::string("ssh ") + flag + " did not come up: " + firstLines(f.ssh->err() + f.sshd->err());
    return f;
  }
  return f;
}

}  // namespace wendrift::bench
