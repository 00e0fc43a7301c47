/*
 * Tests the server end to end: a real RPCServer listens on a socket in a temporary directory, and
 * plain socket clients compare the exact answer lines. The fixture registers small built-ins that
 * provoke particular behaviours; startServer and stopServer run the server's coroutines on a
 * background runtime while the test thread blocks on futures. Log lines go to a memory sink and
 * the quick-project ids of closed connections to a list, which tests often poll because runtime
 * threads fill them. The last test covers probe and acquireLock, which guard the socket path.
 */
#include "daemon/rpc_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "daemon/identify.hpp"
#include "daemon/router.hpp"
#include "daemon/single_instance.hpp"
#include "support/raw_client.hpp"
#include "surface/surface.hpp"

namespace wendrift::daemon {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using modules::RpcResult;
using modules::Task;
using testing::RawClient;

// A module that answers with the whole method name it received.
class NameEchoModule : public modules::Module {
 public:
  explicit NameEchoModule(std::string name) : name_(std::move(name)) {}
  Task<RpcResult> handleRPC(const Context&, const std::string& method, const std::string&) override {
    co_return bj::value(method);
  }
  Task<void> init(const Context&, const modules::Deps&) override { co_return; }
  std::string name() const override { return name_; }
  Task<void> start(const Context&) override { co_return; }
  Task<void> stop(const Context&) override { co_return; }

 private:
  std::string name_;
};

class RPCServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    router.registerBuiltin("echo", [](const Context&, const std::string&, const std::string& p) -> Task<RpcResult> {
      // Returns the params text unparsed, so tests can see it come back with number spelling
      // intact; absent params show up as a string of their own, distinct from null.
      co_return json::raw(p.empty() ? "\"<absent>\"" : p);
    });
    router.registerBuiltin("none", [](const Context&, const std::string&, const std::string&) -> Task<RpcResult> {
      co_return std::nullopt;
    });
    router.registerBuiltin("coded", [](const Context&, const std::string&, const std::string&) -> Task<RpcResult> {
      throw Error::wrap("Publishing snapshot", Error::coded("snapshot_basic_auth", "needs basic auth"));
      // Never reached, but the co_return makes the lambda a coroutine, so the exception is
      // delivered through the task instead of escaping the plain call.
      co_return std::nullopt;
    });
    router.registerBuiltin("nan", [](const Context&, const std::string&, const std::string&) -> Task<RpcResult> {
      // NaN has no JSON form, so the handler succeeds and the failure comes from writing the
      // result.
      co_return bj::value(std::nan(""));
    });
    router.registerBuiltin("whoami", [](const Context& ctx, const std::string&, const std::string&) -> Task<RpcResult> {
      co_return bj::value(surface::fromContext(ctx));
    });
    router.registerBuiltin("sleep", [](const Context& ctx, const std::string&, const std::string&) -> Task<RpcResult> {
      co_await async::sleep(Context::background(), 80ms);
      co_return std::nullopt;
    });
    router.registerBuiltin("slow", [](const Context&, const std::string&, const std::string&) -> Task<RpcResult> {
      // Longer than the 500 ms threshold that SlowCallsAreLogged sets.
      co_await async::sleep(Context::background(), 600ms);
      co_return std::nullopt;
    });
    router.registerBuiltin("quick.register",
                           [](const Context& ctx, const std::string&, const std::string& p) -> Task<RpcResult> {
                             connFromContext(ctx)->addQuickID(std::string(bj::parse(p).as_object().at("id").as_string()));
                             co_return std::nullopt;
                           });
    // Shares its prefix with the module below, to show that the whole-name match comes first.
    router.registerBuiltin("tunnel.status", [](const Context&, const std::string&, const std::string&) -> Task<RpcResult> {
      co_return bj::value("builtin");
    });
    router.registerBuiltin(kIdentifyMethod, handleIdentify);
    router.registerModule(std::make_shared<NameEchoModule>("tunnel"));
  }

  void TearDown() override {
    // The server stops first, because stop() itself runs on the runtime.
    if (server) stopServer();
    rt.stop();
  }

  void startServer(RPCServerOptions opts = {}) {
    // The fixture's value overrides the one in opts, so a test changes slowThreshold and not the
    // option.
    opts.slowThreshold = slowThreshold;
    server = std::make_shared<RPCServer>(rt.executor(), router.handler(), Logger(logs, {LogLevel::Debug, false, false}),
                                         opts);
    server->setOnClientGone([this](std::vector<std::string> ids) {
      std::lock_guard lock(goneMu);
      gone.push_back(ids);
    });
    std::tie(runCtx, cancelRun) = Context::withCancel(Context::background());
    serveDone = asio::co_spawn(rt.executor(), server->listenAndServe(runCtx, socketPath), asio::use_future);
    // Waits until the server listens, so a client can connect right after this returns. The wait
    // also ends when listening fails; that error then surfaces from serveDone.
    asio::co_spawn(rt.executor(), server->waitListening(), asio::use_future).get();
  }

  void stopServer() {
    asio::co_spawn(rt.executor(), server->stop(), asio::use_future).get();
    serveDone.get();
    server.reset();
  }

  std::string call(RawClient& c, const std::string& line) {
    c.sendLine(line);
    return c.readLine().value_or("<no answer>");
  }

  // Polls 500 times at 10 ms, about 5 seconds, and then checks once more, for effects that reach
  // the test without an answer to wait on.
  bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  async::Runtime rt{2, 1};
  testing::TempDir dir;
  std::string socketPath = dir.file("daemon.sock");
  // Declared before server, so it is destroyed after it: the server's handler holds a plain
  // pointer to this router.
  Router router;
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  // Read by startServer, so a test must change it before that call.
  std::chrono::milliseconds slowThreshold = 5s;
  std::shared_ptr<RPCServer> server;
  Context runCtx;
  CancelFunc cancelRun;
  std::future<void> serveDone;
  // Guards gone, which the server's callback fills from runtime threads.
  std::mutex goneMu;
  std::vector<std::vector<std::string>> gone;
};

// The cases share one connection, so each malformed line also shows that the connection goes on
// being served. A parse error comes back without an id even when the line had one, as with the
// method given as 5.
TEST_F(RPCServerTest, WireFormat) {
  startServer();
  RawClient c(socketPath);
  ASSERT_TRUE(c.connected());
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"a-1","method":"none"})", R"({"jsonrpc":"2.0","id":"a-1"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"echo","params":{"b":1.50, "a":[ 1 ]}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"b":1.50,"a":[1]}})"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"none"})", R"({"jsonrpc":"2.0","id":1.50})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"none"})", R"({"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"none"})", R"({"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"echo"})", R"({"jsonrpc":"2.0","id":1,"result":"\u003cabsent\u003e"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"echo","params":null})", R"({"jsonrpc":"2.0","id":1,"result":null})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"none"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request: missing jsonrpc 2.0"}})"},
      {R"({"id":3,"method":"none"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request: missing jsonrpc 2.0"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":5})", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":2.0,"id":3,"method":"none"})", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {R"([{"jsonrpc":"2.0","method":"none"}])", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {"5", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {"   ", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {"{not json", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"none","extra":{"x":1}})", R"({"jsonrpc":"2.0","id":2})"},
      // Member names and methods that are not UTF-8 are read, not thrown on.
      {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"none\",\"\xcb\xcb\":1}", R"({"jsonrpc":"2.0","id":2})"},
      {"{\"jsonr\xcbpc\":\"2.0\",\"id\":2,\"method\":\"none\"}",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"invalid request: missing jsonrpc 2.0"}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"no\xffne\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32603,\"message\":\"Method not found: no\xef\xbf\xbdne\"}}"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tunnel.snapshot.publish"})",
       R"({"jsonrpc":"2.0","id":4,"result":"tunnel.snapshot.publish"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tunnel.status"})", R"({"jsonrpc":"2.0","id":4,"result":"builtin"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tunnel"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"Method not found: tunnel"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"nosuch.method"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"Method not found: nosuch.method"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":""})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"Method not found: "}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"coded"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32603,"message":"Publishing snapshot: needs basic auth","data":{"error_code":"snapshot_basic_auth"}}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"nan"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":"internal: failed to marshal response"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"echo","params":[1,2]})" "\r",
       R"({"jsonrpc":"2.0","id":9,"result":[1,2]})"},
  };
  for (auto& tc : cases) EXPECT_EQ(call(c, tc.in), tc.want) << tc.in;
  EXPECT_TRUE(logs->contains("rpc marshal failed; returning fallback error"));
}

TEST_F(RPCServerTest, LinesInOrderAndEmptyLinesUnanswered) {
  startServer();
  RawClient c(socketPath);
  // The two empty lines, one with a carriage return, must get no answer. The first request takes
  // 80 ms and the second returns at once, yet the answers keep the order of the lines.
  c.sendRaw("\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"sleep\"}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"none\"}\n");
  EXPECT_EQ(c.readLine(), R"({"jsonrpc":"2.0","id":1})");
  EXPECT_EQ(c.readLine(), R"({"jsonrpc":"2.0","id":2})");
  // A last line without its line feed is still served before EOF.
  c.sendRaw(R"({"jsonrpc":"2.0","id":3,"method":"none"})");
  // Ends the client's sending side, which the server reads as end of input while it can still
  // write back.
  c.shutdownWrite();
  EXPECT_EQ(c.readLine(), R"({"jsonrpc":"2.0","id":3})");
}

TEST_F(RPCServerTest, LineLengthLimit) {
  startServer();
  // Must match the default of maxLineBytes.
  const size_t max = 10 * 1024 * 1024;
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"none")";
  // head has 39 bytes, so 10485760 - 39 - 1 = 10485720 spaces and the closing brace bring the line
  // to exactly the limit.
  std::string exact = head + std::string(max - head.size() - 1, ' ') + "}";
  ASSERT_EQ(exact.size(), max);
  RawClient a(socketPath), b(socketPath);
  EXPECT_EQ(call(a, exact), R"({"jsonrpc":"2.0","id":1})");
  a.sendLine(head + std::string(max - head.size(), ' ') + "}");
  EXPECT_TRUE(a.waitClosed());
  EXPECT_EQ(call(b, R"({"jsonrpc":"2.0","id":2,"method":"none"})"), R"({"jsonrpc":"2.0","id":2})");
  // The reason is logged after the server has begun closing the connection, so the test has to
  // poll for it.
  EXPECT_TRUE(eventually([&] { return logs->contains("token too long"); }));
}

TEST_F(RPCServerTest, SlowCallsAreLogged) {
  slowThreshold = 500ms;
  startServer();
  RawClient c(socketPath);
  call(c, R"({"jsonrpc":"2.0","id":1,"method":"none"})");
  EXPECT_FALSE(logs->contains("slow RPC"));
  call(c, R"({"jsonrpc":"2.0","id":2,"method":"slow"})");
  // No polling needed: the server logs the slow call before it queues the answer that call()
  // waited for.
  EXPECT_TRUE(logs->contains("slow RPC method=slow duration="));
}

TEST_F(RPCServerTest, IdentifySetsTheConnectionsSurface) {
  startServer();
  RawClient c(socketPath), other(socketPath);
  EXPECT_EQ(call(c, R"({"jsonrpc":"2.0","id":1,"method":"whoami"})"), R"({"jsonrpc":"2.0","id":1,"result":"unknown"})");
  // Names are matched by case, and a rejected one leaves the surface as it was.
  EXPECT_EQ(call(c, R"({"jsonrpc":"2.0","id":2,"method":"daemon.identify","params":{"client":"CLI"}})"),
            R"x({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"Unknown client \"CLI\" (want app, cli, or mcp)"}})x");
  EXPECT_EQ(call(c, R"({"jsonrpc":"2.0","id":3,"method":"daemon.identify","params":{"client":7}})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Invalid params: json: cannot unmarshal number into field client of type string"}})");
  EXPECT_EQ(call(c, R"({"jsonrpc":"2.0","id":4,"method":"daemon.identify","params":{"client":"cli"}})"),
            R"({"jsonrpc":"2.0","id":4,"result":{"status":"ok"}})");
  EXPECT_EQ(call(c, R"({"jsonrpc":"2.0","id":5,"method":"whoami"})"), R"({"jsonrpc":"2.0","id":5,"result":"cli"})");
  EXPECT_EQ(call(other, R"({"jsonrpc":"2.0","id":6,"method":"whoami"})"),
            R"({"jsonrpc":"2.0","id":6,"result":"unknown"})");
}

TEST_F(RPCServerTest, NotificationsReachEveryClientAndStalledOnesAreDropped) {
  RPCServerOptions opts;
  // Each notification line here is about 1050 bytes, so roughly 250 queued lines reach this limit,
  // a small part of the 5000 sent.
  opts.queueLimitBytes = 256 * 1024;
  startServer(opts);
  // stalled connects first and so gets connection id 1, which the log checks below rely on.
  RawClient stalled(socketPath), reader(socketPath), gone(socketPath);
  // A notification goes only to clients already in the server's map, so all three must be there
  // before the first is sent.
  ASSERT_TRUE(eventually([&] { return server->clientCount() == 3; }));
  gone.close();

  const int count = 5000;
  std::string payload(1000, 'x');
  std::atomic<int> received{0};
  std::thread readerThread([&] {
    while (received < count) {
      auto line = reader.readLine(10s);
      if (!line) break;
      if (line->find("\"method\":\"test.note\"") != std::string::npos) ++received;
    }
  });
  for (int i = 0; i < count; ++i) {
    server->notify("test.note", bj::value(payload));
    // Keep the reader within its queue limit however loaded the machine is;
    // the stalled client falls behind without bound.
    while (i - received > 100) std::this_thread::sleep_for(1ms);
  }
  readerThread.join();
  EXPECT_EQ(received, count);
  EXPECT_TRUE(eventually([&] { return server->clientCount() == 1; }));
  EXPECT_TRUE(stalled.waitClosed(10s));
  // The log says who was cut off, and why.
  EXPECT_TRUE(logs->contains("dropping client conn=1 client=unidentified reason=\"outgoing queue full"));
  EXPECT_TRUE(eventually([&] { return logs->contains("client disconnected conn=1"); }));

  // A notification without params has no params member.
  server->notify("config.changed", std::nullopt);
  EXPECT_EQ(reader.readLine(), R"({"jsonrpc":"2.0","method":"config.changed"})");
}

TEST_F(RPCServerTest, QuickProjectRegisteredAgainElsewhereOutlivesTheOldConnection) {
  startServer();
  const std::string reg = R"({"jsonrpc":"2.0","id":1,"method":"quick.register","params":{"id":"_quick_tcp_22_0a0b0c0d"}})";
  // Declared outside the block so that it outlives older, whose connection closes at the closing
  // brace.
  RawClient newer(socketPath);
  {
    RawClient older(socketPath);
    call(older, reg);
    // Registered second, so both connections hold the id when the older one ends.
    call(newer, reg);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(goneMu);
    return gone.size() == 1;
  }));
  {
    std::lock_guard lock(goneMu);
    // The callback still ran for the old connection, but with nothing to release, since the newer
    // one owns the id.
    EXPECT_TRUE(gone[0].empty());
  }
  newer.close();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(goneMu);
    return gone.size() == 2;
  }));
  std::lock_guard lock(goneMu);
  EXPECT_EQ(gone[1], std::vector<std::string>{"_quick_tcp_22_0a0b0c0d"});
}

TEST_F(RPCServerTest, ClosedConnectionHandsOverItsQuickProjects) {
  startServer();
  {
    RawClient c(socketPath);
    call(c, R"({"jsonrpc":"2.0","id":1,"method":"quick.register","params":{"id":"_quick_http_3000_abcd1234"}})");
    RawClient idle(socketPath);
    // The answer proves the connection was accepted and registered, so its close is reported too,
    // with an empty list.
    call(idle, R"({"jsonrpc":"2.0","id":1,"method":"none"})");
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(goneMu);
    return gone.size() == 2;
  }));
  std::lock_guard lock(goneMu);
  std::vector<std::string> all;
  // The two connections may end in either order, so their lists are joined before comparing.
  for (auto& g : gone) all.insert(all.end(), g.begin(), g.end());
  EXPECT_EQ(all, std::vector<std::string>{"_quick_http_3000_abcd1234"});
  EXPECT_TRUE(logs->contains("client disconnected"));
}

TEST_F(RPCServerTest, SocketFileLifecycle) {
  startServer();
  struct stat st {};
  ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The run context ending closes the listener and removes the file at
  // once; an existing connection is still served.
  RawClient c(socketPath);
  // Waiting for an answer makes sure the connection was accepted; one still pending when the
  // listener closes would not be served.
  call(c, R"({"jsonrpc":"2.0","id":1,"method":"none"})");
  cancelRun();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(socketPath); }));
  EXPECT_EQ(call(c, R"({"jsonrpc":"2.0","id":2,"method":"none"})"), R"({"jsonrpc":"2.0","id":2})");
  EXPECT_FALSE(RawClient(socketPath).connected());
  stopServer();
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(RPCServerTest, OldServerLeavesANewerSocketAlone) {
  startServer();
  auto old = server;
  // startServer overwrites server and serveDone, so the old pair is set aside first.
  auto oldDone = std::move(serveDone);
  // A newer daemon replaced the file (after its probe found nobody).
  ::unlink(socketPath.c_str());
  startServer();
  asio::co_spawn(rt.executor(), old->stop(), asio::use_future).get();
  oldDone.get();
  // Stopping the old server must not remove a file that now belongs to the new one.
  EXPECT_TRUE(std::filesystem::exists(socketPath));
  RawClient c(socketPath);
  EXPECT_EQ(call(c, R"({"jsonrpc":"2.0","id":1,"method":"none"})"), R"({"jsonrpc":"2.0","id":1})");
  stopServer();
  EXPECT_FALSE(std::filesystem::exists(socketPath));
}

TEST_F(RPCServerTest, PeersOfOtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  startServer();
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(socketPath.c_str(), 0666);
  // Directory and socket were opened to other users above, so the refusal has to come from the
  // server's uid check and not from file permissions.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since the process may no longer change it once it has given up root.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    RawClient c(socketPath);
    // Connecting succeeds even for a refused peer, as the server checks the uid only after
    // accepting.
    if (!c.connected()) _exit(3);
    c.sendLine(R"({"jsonrpc":"2.0","id":1,"method":"none"})");
    // Exit code 0 means no answer came, 1 that the server served the request. _exit skips the
    // cleanup inherited from the parent, which the forked copy must not run.
    _exit(c.readLine(2s) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(eventually([&] { return logs->contains("refused connection from another user"); }));
}

TEST_F(RPCServerTest, SingleInstanceLock) {
  auto run = [&](auto task) { return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get(); };
  auto refused = [&](auto task) {
    try {
      run(std::move(task));
      // Can't equal the expected error text, so an unexpected success fails the comparison.
      return std::string("lock acquired");
    } catch (const Error& e) {
      return std::string(e.what());
    }
  };
  const std::string lockPath = socketPath + ".lock";
  // A stale socket file: bound, never listened on, left behind.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  // Binding creates the file, but without listen() a connection to it is refused, as after a
  // crash.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_FALSE(run(probe(socketPath)));
  {
    InstanceLock held = run(acquireLock(socketPath, socketPath, lockPath));
    EXPECT_TRUE(held.held());
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    // A second start while the first holds the lock, even before it
    // answers, gives up without touching anything.
    ASSERT_EQ(::bind(fd = ::socket(AF_UNIX, SOCK_STREAM, 0), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    // The lock alone causes this refusal: the socket bound above doesn't answer.
    EXPECT_EQ(refused(acquireLock(socketPath, socketPath, lockPath, LockOptions{100ms})), "Daemon is already running");
    EXPECT_TRUE(std::filesystem::exists(socketPath));
  }
  // Released: the next start gets it.
  EXPECT_TRUE(run(acquireLock(socketPath, socketPath, lockPath, LockOptions{100ms})).held());

  startServer();
  EXPECT_TRUE(run(probe(socketPath)));
  // The lock is free here, as the temporary above ended with its statement, so the refusal comes
  // from the live server answering.
  EXPECT_EQ(refused(acquireLock(socketPath, socketPath, lockPath)), "Daemon is already running");
  EXPECT_TRUE(std::filesystem::exists(socketPath));
}

}  // namespace
}  // namespace wendrift::daemon
