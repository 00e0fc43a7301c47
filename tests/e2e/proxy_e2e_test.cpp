// The local proxy of the real daemon as common clients see it: curl over
// HTTP and HTTPS, openssl's handshake checked against the local root, a
// WebSocket client, and headless Chromium.

#include <csignal>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::eventually;
using testing::Process;
using testing::RawClient;
using testing::RunResult;
using testing::unusedLoopbackPort;


// Echoes the request line and headers as the body; /stream sends one chunk,
// then the second only once the file named by argv[1] exists.
constexpr const char* kTargetScript = R"py(
import base64, hashlib, http.server, os, struct, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if self.headers.get("Upgrade", "").lower() == "websocket":
            return self.echo()
        if self.path == "/stream":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"6\r\nfirst\n\r\n")
            self.wfile.flush()
            while not os.path.exists(sys.argv[1]):
                time.sleep(0.02)
            self.wfile.write(b"7\r\nsecond\n\r\n0\r\n\r\n")
            return
        body = ("%s %s\n%s" % (self.command, self.path, self.headers)).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Target", "yes")
        self.end_headers()
        self.wfile.write(body)
    def echo(self):
        key = self.headers["Sec-WebSocket-Key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", base64.b64encode(hashlib.sha1(key.encode()).digest()).decode())
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        while True:
            h = self.rfile.read(2)
            if len(h) < 2:
                return
            op, n = h[0] & 15, h[1] & 127
            if n == 126:
                n = struct.unpack("!H", self.rfile.read(2))[0]
            mask = self.rfile.read(4) if h[1] & 128 else bytes(4)
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(n)))
            if op == 8:
                self.wfile.write(b"\x88\x00")
                return
            self.wfile.write(bytes([128 | op, len(data)]) + data)
            self.wfile.flush()
    def log_message(self, *args):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)py";

// A WebSocket client: handshake on argv[1]'s port for host argv[2], then one
// masked text frame per further argument; prints what it sees.
constexpr const char* kWebSocketClient = R"py(
import base64, hashlib, os, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (sys.argv[2], key)).encode())
buf = b""
def need(n):
    global buf
    while len(buf) < n:
        c = s.recv(4096)
        if not c:
            sys.exit("closed early")
        buf += c
while b"\r\n\r\n" not in buf:
    need(len(buf) + 1)
head, buf = buf.split(b"\r\n\r\n", 1)
lines = head.decode().split("\r\n")
print(lines[0])
want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
print("accept ok" if "Sec-WebSocket-Accept: " + want in lines else "accept wrong")
for msg in sys.argv[3:]:
    data, mask = msg.encode(), os.urandom(4)
    s.sendall(bytes([0x81, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
    need(2)
    n = buf[1] & 127
    need(2 + n)
    print("echo", buf[2:2 + n].decode())
    buf = buf[2 + n:]
s.sendall(bytes([0x88, 0x80]) + os.urandom(4))
need(2)
print("closed", hex(buf[0]))
)py";

// Runs the real daemon in front of a small Python server and looks at its proxy through curl,
// openssl, a WebSocket client and Chromium. SetUp works in a fixed order: the target first, since
// its port goes into the project file, then the configuration, then the daemon, and last a poll
// until app.local answers 200. The target repeats the request it received as its answer, so tests
// read the forwarded headers out of the response body. The host names in the project file each
// stand for one case, such as https only, basic auth or a dead target.
class ProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(projects);
    env = {{"HOME", home.path()}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.file("no-bus")}};
    std::ofstream(home.file("target.py")) << kTargetScript;
    fs::create_directories(home.file("t"));
    // The script's argument names the file "go", which does not exist yet; /stream holds back its
    // second chunk until a test creates it.
    target = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", home.file("target.py"), home.file("go")}, env, home.file("t"));
    // The script listens on port 0 and prints the port it was given. Waiting for the newline
    // avoids reading half a number, such as 40 from 40123.
    ASSERT_TRUE(eventually([&] { return !target->out().empty() && target->out().back() == '\n'; }, 20s))
        << target->err();
    // stoi stops at the newline, so the output needs no trimming.
    targetPort = std::stoi(target->out());
    // The proxy gets free high ports, so the tests need no special rights and don't clash with a
    // server on 80 or 443. Each expected URL and forwarded header therefore carries its port.
    httpPort = unusedLoopbackPort();
    httpsPort = unusedLoopbackPort();
    std::ofstream(data + "/config.yml") << "proxy_http:\n  enabled: true\n  port: " << httpPort
                                        << "\nproxy_https:\n  enabled: true\n  port: " << httpsPort << "\n";
    // app.local has no scheme and is served over plain HTTP, while secure.local and other.local
    // are https, two of them so that certificates can be compared. The password pa:ss contains a
    // colon, so credentials must be split at the first one. The target of down.local is a port
    // picked because nothing uses it.
    std::ofstream(projects + "/p1.yml")
        << "name: p1\nservices:\n  web:\n    target: http://127.0.0.1:" << targetPort
        << "\n    endpoints:\n"
           "      - url: app.local\n"
           "      - url: secure.local\n        scheme: https\n"
           "      - url: other.local\n        scheme: https\n"
           "      - url: auth.local\n        basic_auth:\n          - username: user\n            password: pa:ss\n"
           "  down:\n    target: http://127.0.0.1:"
        << unusedLoopbackPort() << "\n    endpoints:\n      - url: down.local\n";
    daemon = std::make_unique<Process>(std::vector<std::string>{WENDRIFT_BIN, "start", "--accept-terms"}, env, home.path());
    // An accepted connection on the socket shows that the daemon is up, but not yet that its
    // routes are, hence the second wait.
    ASSERT_TRUE(eventually([&] { return RawClient(socket).connected(); }, 30s)) << daemon->err();
    // Routes come up once the project is loaded; the first answer proves it.
    ASSERT_TRUE(eventually([&] { return curl({"-o", "/dev/null", "-w", "%{http_code}", http("app.local")}).out == "200"; },
                           30s))
        << daemon->err();
  }

  // Also runs when SetUp stopped half way, so either pointer may be null. The daemon gets SIGTERM
  // and time to finish, while the target serves forever and keeps nothing, so it is simply killed.
  void TearDown() override {
    if (daemon) {
      daemon->signal(SIGTERM);
      daemon->wait();
    }
    if (target) target->signal(SIGKILL);
  }

  std::string http(const std::string& host, const std::string& path = "/") const {
    return "http://" + host + ":" + std::to_string(httpPort) + path;
  }
  std::string https(const std::string& host, const std::string& path = "/") const {
    return "https://" + host + ":" + std::to_string(httpsPort) + path;
  }

  // curl with every test name resolved to loopback on both proxy ports.
  RunResult curl(std::vector<std::string> args) {
    // --noproxy keeps curl from going through a proxy named in the settings. Its own limit of 20
    // seconds is below the 30 given to runToEnd, so a stuck request ends with curl's message.
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "20"};
    // Six names on two ports make twelve --resolve entries. none.local is in no project but must
    // resolve too, or the request would fail in curl and never reach the proxy.
    for (const char* host : {"app.local", "secure.local", "other.local", "auth.local", "down.local", "none.local"})
      for (int port : {httpPort, httpsPort})
        argv.push_back("--resolve"), argv.push_back(std::string(host) + ":" + std::to_string(port) + ":127.0.0.1");
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runToEnd(argv, env, home.path(), 30s);
  }

  // The result of one call on the daemon's socket, or "error: ...".
  std::string call(RawClient& c, const std::string& method) {
    c.sendLine(R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"}");
    // Notifications may arrive ahead of the answer and are passed over. The loop ends without an
    // answer when readLine gives nothing more.
    while (auto line = c.readLine()) {
      auto v = boost::json::parse(*line).as_object();
      if (!v.contains("id")) continue;  // a notification
      if (auto* e = v.if_contains("error")) return "error: " + std::string(e->at("message").as_string());
      return boost::json::serialize(v["result"]);
    }
    return "<no answer>";
  }

  std::string rootPath() const { return data + "/certs/rootCA.pem"; }

  // The paths below are derived from home, so it has to be declared, and thereby initialised,
  // before them.
  testing::TempDir home;
  std::string data = home.file(".wendrift");
  std::string projects = data + "/projects";
  std::string socket = data + "/daemon.sock";
  std::map<std::string, std::string> env;
  std::unique_ptr<Process> target, daemon;
  int targetPort = 0, httpPort = 0, httpsPort = 0;
};

TEST_F(ProxyE2E, AnswersOverHttpWithForwardingHeadersAndErrors) {
  auto ok = curl({"-i", "-H", "X-Forwarded-For: 10.0.0.1", http("app.local", "/x?y=1")});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(ok.out, HasSubstr("X-Target: yes"));
  EXPECT_THAT(ok.out, HasSubstr("GET /x?y=1\n"));
  EXPECT_THAT(ok.out, HasSubstr("X-Forwarded-Host: app.local:" + std::to_string(httpPort)));
  EXPECT_THAT(ok.out, HasSubstr("X-Forwarded-Proto: http"));
  EXPECT_THAT(ok.out, HasSubstr("X-Forwarded-Port: " + std::to_string(httpPort)));
  EXPECT_THAT(ok.out, HasSubstr("X-Forwarded-For: 10.0.0.1, 127.0.0.1"));

  // An empty body means that the body is not checked, as for the redirect. The wrong password
  // differs from the right one by a single capital letter, so the comparison must respect case.
  struct Case {
    std::string name, url;
    std::vector<std::string> extra;
    std::string code, body;
  } cases[] = {
      {"unknown host", http("none.local"), {}, "404", "404 page not found\n"},
      {"https only", http("secure.local", "/a?b=1"), {}, "301", ""},
      {"no credentials", http("auth.local"), {}, "401", "Unauthorized\n"},
      {"wrong password", http("auth.local"), {"-u", "user:pa:sS"}, "401", "Unauthorized\n"},
      {"right password", http("auth.local"), {"-u", "user:pa:ss"}, "200", "GET /\n"},
      {"target down", http("down.local"), {}, "502", "502 Bad Gateway: "},
  };
  for (auto& tc : cases) {
    std::vector<std::string> args{"-i"};
    args.insert(args.end(), tc.extra.begin(), tc.extra.end());
    args.push_back(tc.url);
    auto r = curl(args);
    // Without its fail option curl exits with 0 for a 404 or 502 too. A nonzero status here means
    // that no HTTP answer came at all.
    ASSERT_EQ(r.status, 0) << tc.name << r.err;
    EXPECT_THAT(r.out, ::testing::StartsWith("HTTP/1.1 " + tc.code)) << tc.name << r.out;
    // The blank line before the text ties it to the start of the body. What follows is left open,
    // because the 502 message goes on with details.
    if (!tc.body.empty()) EXPECT_THAT(r.out, HasSubstr("\r\n\r\n" + tc.body)) << tc.name << r.out;
    // The redirect must keep the path and query and name the HTTPS listener's port, not the one
    // the request came in on.
    if (tc.code == "301")
      EXPECT_THAT(r.out, HasSubstr("Location: " + https("secure.local", "/a?b=1") + "\r\n")) << r.out;
    if (tc.code == "401") EXPECT_THAT(r.out, HasSubstr("WWW-Authenticate: Basic realm=\"Wendrift\"")) << r.out;
  }
}

TEST_F(ProxyE2E, FollowsTheRedirectToHttpsTrustingOnlyTheLocalRoot) {
  // Without --cacert curl uses its default trust store, where the root made for this test's home
  // is unknown, so the handshake has to fail.
  auto untrusted = curl({"-o", "/dev/null", https("secure.local")});
  EXPECT_NE(untrusted.status, 0) << "the system store does not know the local root";
  // -L follows the 301 to the other port. Two things are proved at once: the path /p survives the
  // redirect, and the chain ends at the local root.
  auto r = curl({"-L", "--cacert", rootPath(), http("secure.local", "/p")});
  ASSERT_EQ(r.status, 0) << r.err << daemon->err();
  EXPECT_THAT(r.out, HasSubstr("GET /p\n"));
  EXPECT_THAT(r.out, HasSubstr("X-Forwarded-Proto: https"));
  EXPECT_THAT(r.out, HasSubstr("X-Forwarded-Port: " + std::to_string(httpsPort)));
  // An http-only name is not served on the HTTPS listener.
  auto plain = curl({"-o", "/dev/null", "-w", "%{http_code}", "--cacert", rootPath(), https("app.local")});
  // Just "not 200" is required, since a refused handshake, which curl writes as 000, and an HTTP
  // error are both fine here.
  EXPECT_NE(plain.out, "200") << plain.err;
}

TEST_F(ProxyE2E, StreamsTheAnswerAsTheTargetSendsIt) {
  fs::create_directories(home.file("c"));
  // -N turns off curl's output buffering; otherwise the first chunk might not show until the end.
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "-N", "--noproxy", "*", "--max-time", "30", "--resolve",
                                "app.local:" + std::to_string(httpPort) + ":127.0.0.1", http("app.local", "/stream")};
  // Runs in the background, because the test has to act while the answer is still open.
  Process client(argv, env, home.file("c"));
  // A proxy that collected the whole answer before passing it on would never get here: the target
  // doesn't finish until the file exists, and the file is created after this check.
  ASSERT_TRUE(eventually([&] { return client.out() == "first\n"; }, 20s)) << client.out() << client.err();
  EXPECT_FALSE(client.wait(50ms)) << "the answer must still be open";
  // The target looks for this file every 20 milliseconds and then sends "second" and the closing
  // chunk.
  std::ofstream(home.file("go")) << "";
  EXPECT_EQ(client.wait(20s), 0) << client.err();
  // Both chunks arrive once, in order and without their size lines, which curl strips.
  EXPECT_EQ(client.out(), "first\nsecond\n");
}

TEST_F(ProxyE2E, ChoosesTheCertificateByServerName) {
  // Both names share one address and port, so the server name sent in the handshake is all the
  // proxy has to choose by.
  for (const std::string name : {"secure.local", "other.local"}) {
    std::string pem;
    // The exit status of s_client is not looked at. The attempt is repeated until its output holds
    // a complete certificate.
    ASSERT_TRUE(eventually(
        [&] {
          auto r = testing::runToEnd({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(httpsPort),
                                      "-servername", name},
                                     env, home.path(), 30s);
          auto begin = r.out.find("-----BEGIN CERTIFICATE-----");
          auto end = r.out.find("-----END CERTIFICATE-----");
          if (begin == std::string::npos || end == std::string::npos) return false;
          // The end marker is 25 characters long, and find gave its first character, so adding 25
          // includes the whole marker. Of several certificates the first would be taken, which is
          // the server's own.
          pem = r.out.substr(begin, end + 25 - begin) + "\n";
          return true;
        },
        30s))
        << name;
    std::string leaf = home.file(name + ".pem");
    std::ofstream(leaf) << pem;
    // Checks two things in one run: the certificate was signed by the local root, and it is valid
    // for this host name.
    auto ok = testing::runToEnd({"/usr/bin/openssl", "verify", "-CAfile", rootPath(), "-verify_hostname", name, leaf}, env,
                                home.path());
    EXPECT_EQ(ok.status, 0) << name << ok.out << ok.err;
    EXPECT_THAT(ok.out, HasSubstr(": OK")) << name;
    // The same certificate is tested against the other name and must fail. Without this, a single
    // certificate covering both names would pass the check above.
    auto wrongName = testing::runToEnd({"/usr/bin/openssl", "verify", "-CAfile", rootPath(), "-verify_hostname",
                                        name == "secure.local" ? "other.local" : "secure.local", leaf},
                                       env, home.path());
    EXPECT_NE(wrongName.status, 0) << name << " must not be served the other name's certificate";
  }
}

TEST_F(ProxyE2E, EchoesWebSocketFramesAndCapturesTheUpgrade) {
  // The same connection serves all the inspector calls, from enabling it to disabling it.
  RawClient rpc(socket);
  ASSERT_EQ(call(rpc, "request-inspector.enable"), R"({"status":"enabled"})");
  // Starts from an empty list, because SetUp has already sent requests to app.local and the counts
  // below must be exactly one.
  ASSERT_EQ(call(rpc, "request-inspector.clear"), R"({"status":"cleared"})");
  std::ofstream(home.file("ws.py")) << kWebSocketClient;
  // The client puts the message length into the low seven bits of one byte, so each message here
  // has to stay under 126 bytes.
  auto r = testing::runToEnd(
      {"/usr/bin/python3", home.file("ws.py"), std::to_string(httpPort), "app.local", "hello", "second frame"}, env,
      home.path(), 30s);
  ASSERT_EQ(r.status, 0) << r.out << r.err << daemon->err();
  // The echoes show frames passing both ways through the proxy, unmasked correctly by the target.
  // 0x88 is the final-frame bit 0x80 plus opcode 8, the close frame.
  EXPECT_EQ(r.out, "HTTP/1.1 101 Switching Protocols\naccept ok\necho hello\necho second frame\nclosed 0x88\n");

  std::string requests, responses;
  // The client can be finished before the captured response is visible, so this polls. The last
  // answer stays in responses for the failure message.
  ASSERT_TRUE(eventually([&] {
    responses = call(rpc, "request-inspector.get-responses");
    return responses.find("\"status_code\":101") != std::string::npos;
  })) << responses;
  requests = call(rpc, "request-inspector.get-requests");
  auto list = boost::json::parse(requests).as_array();
  // The upgrade is captured as one request; the two text frames and the close don't add entries.
  ASSERT_EQ(list.size(), 1u) << requests;
  EXPECT_EQ(list[0].at("method"), "GET");
  EXPECT_EQ(list[0].at("path"), "/ws");
  EXPECT_EQ(boost::json::parse(responses).as_array().size(), 1u) << responses;
  EXPECT_EQ(call(rpc, "request-inspector.disable"), R"({"status":"disabled"})");
}

// A browser trusts the proxy once the local root is in its certificate store.
TEST_F(ProxyE2E, HeadlessChromiumLoadsThePageTrustingTheRoot) {
  const std::string chromium = "/usr/bin/chromium", certutil = "/usr/bin/certutil";
  // The browser and certutil are optional on a test machine, so their absence skips the test and
  // doesn't fail it.
  if (!fs::exists(chromium) || !fs::exists(certutil)) GTEST_SKIP() << "chromium or certutil is not installed";
  // Chromium reads $HOME/.pki/nssdb; a HOME of its own keeps the test's store apart.
  std::string browserHome = home.file("browser"), nssdb = browserHome + "/.pki/nssdb";
  fs::create_directories(nssdb);
  auto browserEnv = env;
  browserEnv["HOME"] = browserHome;
  // Each call takes a profile name, so that runs don't share browser state. The resolver rules
  // send both names to loopback without touching the machine's hosts file, and the returned output
  // is the page after loading.
  auto dumpDom = [&](const std::string& profile) {
    return testing::runToEnd({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                              "--no-first-run", "--disable-background-networking", "--disable-component-update",
                              "--disable-sync", "--user-data-dir=" + home.file(profile),
                              "--host-resolver-rules=MAP app.local 127.0.0.1, MAP secure.local 127.0.0.1",
                              "--dump-dom", https("secure.local", "/page")},
                             browserEnv, home.path(), 90s);
  };
  // The sql: prefix selects the SQLite form of the certificate store.
  auto db = "sql:" + nssdb;
  // The store is created with an empty password so that certutil doesn't stop to ask for one.
  auto created = testing::runToEnd({certutil, "-d", db, "-N", "--empty-password"}, browserEnv, home.path());
  ASSERT_EQ(created.status, 0) << created.out << created.err;

  auto untrusted = dumpDom("profile1");
  // The target's answer contains the request line, so its absence shows that the page was not
  // loaded past the certificate error.
  EXPECT_THAT(untrusted.out, Not(HasSubstr("GET /page"))) << "an unknown root must not be trusted";

  // "C,," trusts the root for issuing server certificates and gives it no trust for mail or code
  // signing.
  auto added = testing::runToEnd({certutil, "-d", db, "-A", "-t", "C,,", "-n", "wd", "-i", rootPath()}, browserEnv,
                                 home.path());
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  // A fresh profile makes sure that nothing remembered from the failed visit affects this one; the
  // added root is the one difference that matters.
  auto page = dumpDom("profile2");
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_THAT(page.out, HasSubstr("GET /page")) << page.out << page.err;
  EXPECT_THAT(page.out, HasSubstr("X-Forwarded-Proto: https")) << page.out;
}

}  // namespace
}  // namespace wendrift::e2e
