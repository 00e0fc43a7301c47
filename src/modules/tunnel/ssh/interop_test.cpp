// Interop with independent implementations: OpenSSH's sshd and ssh, and
// paramiko, as the peer of our client and of our server.

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "modules/tunnel/ssh/connection.hpp"
#include "modules/tunnel/ssh/dial.hpp"
#include "modules/tunnel/ssh/link.hpp"
#include "modules/tunnel/ssh/server_session.hpp"
#include "modules/tunnel/ssh/ssh_transport.hpp"
#include "modules/tunnel/ssh/test_support.hpp"

namespace wendrift::tunnel::ssh {
namespace {

using namespace testing;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kKey = "account-key-1";

std::string sourceDir() {
  const char* d = std::getenv("WENDRIFT_SOURCE_DIR");
  return d ? d : WENDRIFT_SOURCE_FALLBACK;
}

// Having the interpreter is not enough: the import is run too, so a machine without paramiko skips
// the tests instead of failing them.
bool havePython() { return executable(kPython) && runCommand(std::string(kPython) + " -c 'import paramiko'") == 0; }

// Each test gets its own directory and a started runtime, on which run() drives the coroutines.
// The runtime is stopped before the logs are printed, and dir_ is declared first so that it is
// destroyed after rt_.
class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_.start(); }
  void TearDown() override {
    rt_.stop();
    if (!HasFailure()) return;
    for (const auto& f : fs::directory_iterator(dir_.path()))
      if (f.path().extension() == ".log") std::cerr << "--- " << f.path().filename() << "\n" << readText(f.path());
  }
  TempDir dir_;
  async::Runtime rt_{2, 1};
};

// Our client against sshd: the key exchange, each cipher in both directions,
// and the password step, which sshd answers with a refusal: the sandbox has
// no account "tunnel" with a password, so authentication itself is tested
// against OpenSSH's client and paramiko below.
TEST_F(InteropTest, OurClientAgainstSshd) {
  if (!executable(kSshd)) GTEST_SKIP() << "OpenSSH server not installed";
  makeHostKey(dir_ / "host_ed25519");
  writeFile(dir_ / "sshd_config",
            "HostKey " + (dir_ / "host_ed25519").string() +
                "\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                "PubkeyAuthentication no\nPermitRootLogin no\nStrictModes no\nPidFile none\nLogLevel VERBOSE\n");
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);  // privilege separation directory, as systemd would make it

  // Each row pins one algorithm per kind, so the negotiated result can be compared exactly. The
  // GCM rows leave mac empty because those ciphers authenticate packets themselves; no MACs option
  // is passed and the negotiated MAC names are expected to be empty.
  struct Case {
    std::string kex, cipher, mac;
  } cases[] = {
      {"curve25519-sha256", "aes128-gcm@openssh.com", ""},
      {"curve25519-sha256@libssh.org", "aes256-gcm@openssh.com", ""},
      {"curve25519-sha256", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
      {"curve25519-sha256", "aes256-ctr", "hmac-sha2-256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // With -i sshd serves one connection on its standard input and output, here one end of the
    // socket pair, so no port is needed; -e sends its log to stderr.
    std::vector<std::string> argv{kSshd, "-i", "-e", "-f", (dir_ / "sshd_config").string(),
                                  "-o", "KexAlgorithms=" + c.kex, "-o", "Ciphers=" + c.cipher};
    if (!c.mac.empty()) argv.insert(argv.end(), {"-o", "MACs=" + c.mac});
    auto log = (dir_ / "sshd.log").string();
    Process sshd(argv, {}, sv[1], sv[1], log);
    ::close(sv[1]);

    SessionConfig cfg;
    cfg.role = Role::client;
    cfg.user = "tunnel";
    cfg.password = "not-a-password";
    auto conn = Connection::create(makeLink(local::socket(rt_.executor(), local(), sv[0])), cfg);
    try {
      run(rt_, conn->handshake());
      ADD_FAILURE() << "sshd accepted the password";
    } catch (const std::exception& e) {
      // This exact text also proves the keys: the password request reached sshd encrypted and its
      // refusal was decrypted here, so both directions work under the chosen cipher.
      EXPECT_STREQ(e.what(), "SSH authentication failed: password refused") << readText(log);
    }
    auto n = run(rt_, conn->negotiated());
    EXPECT_EQ(n.kex, c.kex);
    EXPECT_EQ(n.cipherOut, c.cipher);
    EXPECT_EQ(n.cipherIn, c.cipher);
    EXPECT_EQ(n.macOut, c.mac);
    EXPECT_EQ(n.macIn, c.mac);
    conn->close();
    // Closing our end first lets sshd see the end of its input and exit; waiting for it then makes
    // the log complete before it is read.
    sshd.wait();
    EXPECT_NE(readText(log).find("Failed password for invalid user tunnel"), std::string::npos) << readText(log);
  }
}

// OpenSSH's client authenticates to our server with the password from
// SSH_ASKPASS, and a wrong one is refused.
TEST_F(InteropTest, OpenSshClientAgainstOurServer) {
  if (!executable(kSsh)) GTEST_SKIP() << "OpenSSH client not installed";
  auto hostKey = std::make_shared<crypto::Ed25519>(crypto::Ed25519::generate());
  // The first row leaves the algorithms to negotiation; the next two force the plain and the
  // encrypt-then-MAC forms of CTR. The last differs from the first only in its password, so a
  // refusal is due to that.
  struct Case {
    std::string password;
    std::vector<std::string> extra;
    bool accepted;
  } cases[] = {
      {kKey, {}, true},
      {kKey, {"-c", "aes256-ctr", "-m", "hmac-sha2-256"}, true},
      {kKey, {"-c", "aes128-ctr", "-m", "hmac-sha2-256-etm@openssh.com"}, true},
      {"wrong", {}, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    auto askpass = dir_ / ("askpass" + std::to_string(i++));
    // ssh runs this script and takes the password from its output. The password sits in single
    // quotes, so a new row must not contain one.
    writeFile(askpass, "#!/bin/sh\necho '" + c.password + "'\n", fs::perms::owner_all);
    // Port 0 lets the system pick a free port. The acceptor listens before ssh starts, so an early
    // connection waits in the backlog until accept().
    tcp::acceptor acceptor(rt_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    // These options shut out the user's own configuration, keys and known hosts. One password
    // prompt means that a wrong password ends the client instead of being asked for again.
    std::vector<std::string> argv{kSsh, "-F", "/dev/null", "-N", "-p", std::to_string(acceptor.local_endpoint().port()),
                                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no",
                                  "-o", "NumberOfPasswordPrompts=1", "-o", "LogLevel=ERROR"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.push_back("tunnel@127.0.0.1");
    auto log = (dir_ / "ssh.log").string();
    // SSH_ASKPASS_REQUIRE=force makes ssh use the script even with a terminal present; clients
    // that do not know the variable consider the script only when DISPLAY is set.
    Process ssh(argv, {"SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"}, -1, -1, log);

    auto socket = acceptor.accept();
    ServerOptions so;
    so.hostKey = hostKey;
    so.checkPassword = [](const std::string& u, const std::string& p) { return u == "tunnel" && p == kKey; };
    ServerSession server(makeLink(std::move(socket)), so);
    bool ok = true;
    try {
      run(rt_, server.handshake());
    } catch (const std::exception&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.accepted) << readText(log);
    // With -N an accepted client runs no command and stays connected, so the server has to close
    // before the wait, which would otherwise not end.
    server.close();
    ssh.wait();
  }
}

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// Our client (the real dial, TLS included) against a paramiko server:
// streams both ways beyond the window, EOF, close, refused channel types and
// the answers to requests.
TEST_F(InteropTest, DialAgainstParamikoServer) {
  if (!havePython()) GTEST_SKIP() << "python3-paramiko not installed";
  // The certificate serves twice: the peer presents it, and WENDRIFT_CA_FILE makes tlsContext
  // trust it. The variable is read at each dial, so it has to be set before dialSsh.
  makeCertificate(dir_);
  makeHostKey(dir_ / "host_ed25519");
  ::setenv("WENDRIFT_CA_FILE", (dir_ / "tls.crt").c_str(), 1);
  const std::size_t size = 5 * 1024 * 1024 + 7;
  Process peer({kPython, sourceDir() + "/src/modules/tunnel/ssh/testdata/paramiko_peer.py", "server",
                (dir_ / "tls.crt").string(), (dir_ / "tls.key").string(), (dir_ / "host_ed25519").string(), kKey,
                std::to_string(size)},
               {}, -1, -1, (dir_ / "peer.log").string());
  // The port is the second word of the peer's first line, so nothing can be dialled before that
  // line arrives. Any other word count ends the test and shows the peer's log.
  auto port = splitWords(peer.readLine());
  ASSERT_EQ(port.size(), 2u) << readText(dir_ / "peer.log");

  auto t = run(rt_, dialSsh(Context::background(), "127.0.0.1:" + port[1], kKey, false));
  auto up = run(rt_, t->openStream(Context::background()));
  // Ids count opened and accepted streams together: this one is 1, and the two accepted below are
  // 2 and 3.
  EXPECT_EQ(up->streamId(), 1u);
  // Each readLine takes the peer's next line, so these checks follow the order in which the script
  // prints. Moving a step here needs the same move in paramiko_peer.py.
  EXPECT_EQ(peer.readLine(), "ACCEPTED ok");
  auto echoed = run(rt_, sendAndReceive(up, pattern(size)));
  EXPECT_EQ(peer.readLine(), "ECHOED_UP " + std::to_string(size));
  EXPECT_EQ(hexDigest(echoed), hexDigest(pattern(size)));
  up->close();

  auto down = run(rt_, t->acceptStream(Context::background()));
  EXPECT_EQ(down->streamId(), 2u);
  EXPECT_EQ(run(rt_, echo(down)), size);
  EXPECT_EQ(peer.readLine(), "ECHOED_DOWN " + std::to_string(size) + " " + hexDigest(pattern(size)));
  EXPECT_EQ(peer.readLine(), "DIRECT 3 unknown channel type: direct-tcpip");
  EXPECT_EQ(peer.readLine(), "GLOBAL success");
  auto third = run(rt_, t->acceptStream(Context::background()));
  EXPECT_EQ(third->streamId(), 3u);
  EXPECT_EQ(peer.readLine(), "REQUEST refused");
  EXPECT_EQ(peer.readLine(), "DONE");
  t->close();
  peer.wait();
}

// A paramiko client against our server: password accepted, a stream from
// the client echoed beyond the window, and a stream towards a client that
// takes none refused.
TEST_F(InteropTest, ParamikoClientAgainstOurServer) {
  if (!havePython()) GTEST_SKIP() << "python3-paramiko not installed";
  tcp::acceptor acceptor(rt_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::size_t size = 5 * 1024 * 1024 + 3;
  Process peer({kPython, sourceDir() + "/src/modules/tunnel/ssh/testdata/paramiko_peer.py", "client",
                std::to_string(acceptor.local_endpoint().port()), kKey, std::to_string(size)},
               {}, -1, -1, (dir_ / "peer.log").string());
  ServerOptions so;
  so.hostKey = std::make_shared<crypto::Ed25519>(crypto::Ed25519::generate());
  so.checkPassword = [](const std::string& u, const std::string& p) { return u == "tunnel" && p == kKey; };
  ServerSession server(makeLink(acceptor.accept()), so);
  run(rt_, server.handshake());
  EXPECT_EQ(peer.readLine(), "AUTH ok");
  // This pair is the ctrHmac kind in packet.cpp, so the echoed megabytes exercise its separate
  // decryption of the first block.
  EXPECT_EQ(peer.readLine(), "CIPHER aes128-ctr hmac-sha2-256");
  std::shared_ptr<Stream> s = run(rt_, server.acceptStream());
  EXPECT_EQ(run(rt_, echo(s)), size);
  EXPECT_EQ(peer.readLine(), "ECHOED " + std::to_string(size) + " " + hexDigest(pattern(size)));
  EXPECT_EQ(peer.readLine(), "DONE");
  try {
    run(rt_, server.openStream());
    ADD_FAILURE() << "paramiko's client took a channel";
  } catch (const std::exception& e) {
    // rfind at position 0 is a starts-with test, so the text after the reason code may vary.
    EXPECT_EQ(std::string(e.what()).rfind("channel open refused (reason 1)", 0), 0u) << e.what();
  }
  server.close();
  EXPECT_EQ(peer.wait(), 0) << readText(dir_ / "peer.log");
}

}  // namespace
}  // namespace wendrift::tunnel::ssh
