// JSON-RPC round trips per second and p50/p99 latency of a trivial method
// over the real Unix socket, with 1 and with 32 concurrent clients, beside a
// plain Unix-socket line echo on the same runtime with the same lines: the
// ratios say what the RPC layer costs above the socket itself. Then the
// resident memory of the real daemon, idle with no projects.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "base/spawn.hpp"
#include "daemon/router.hpp"
#include "daemon/rpc_server.hpp"
#include "rpctransport/rpctransport.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

using namespace wendrift;
using namespace std::chrono;
namespace asio = boost::asio;

namespace {

struct Figures {
  double perSecond;
  double p50us, p99us;
};

// For id 7 this gives {"jsonrpc":"2.0","id":7,"method":"bench.ping"}. The echo server gets the
// same text, so both carry equal request bytes.
std::string requestLine(long id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"bench.ping"})"; }

// Closed-loop load: each client has one thread and one connection and sends its next request only
// after the previous answer. The rate therefore follows from the latency and the number of
// clients.
Figures run(const std::string& path, int clients, seconds length) {
  std::atomic<bool> stop{false};
  // Sized before the threads start and not resized after. Each thread appends only to its own
  // inner vector, so no lock is needed, and they are merged only after the joins.
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      // Connects before the first timestamp, so connection setup is in no sample.
      testing::RawClient c(path);
      long id = 0;
      while (!stop) {
        auto t0 = steady_clock::now();
        c.sendLine(requestLine(++id));
        // A lost connection ends this client alone; the samples it took so far still count.
        if (!c.readLine()) return;
        latencies[i].push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(length);
  // The flag is read between round trips, so each client finishes the one it is in before join()
  // returns.
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Must come before pct, where size() - 1 would wrap around on an empty vector.
  if (all.empty()) return {0, 0, 0};
  // Picks a sample by rank without interpolation: of 1,000 sorted samples, 0.99 gives index 990.
  // The min keeps the index inside the vector for p up to 1.
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
  return {all.size() / duration<double>(length).count(), pct(0.50), pct(0.99)};
}

async::Task<void> echoConnection(rpctransport::Socket sock) {
  std::string buf;
  for (;;) {
    // May read past the newline. n counts only up to and including it, and the rest stays in buf
    // for the next turn.
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, written] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    // Only after the write has finished, because the write sends straight from buf's memory.
    buf.erase(0, n);
  }
}

// Accepts until the listener closes; each connection on a strand, as the
// RPC server places its own.
async::Task<void> echoServer(std::shared_ptr<rpctransport::Listener> listener, asio::any_io_executor ex) {
  for (;;) {
    auto [ec, sock] = co_await listener->acceptor().async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    // Closing the listener makes the pending accept fail, which is how main ends this coroutine.
    if (ec) co_return;
    // Fetched first, because sock is moved from in the next call.
    auto connEx = sock.get_executor();
    async::spawn(connEx, "echo connection", echoConnection(std::move(sock)), Logger());
  }
}

void printRow(const char* what, int clients, const Figures& f) {
  std::printf("%-6s %-8d %14.0f %10.1f %10.1f\n", what, clients, f.perSecond, f.p50us, f.p99us);
}

struct Resident {
  long rssKiB = 0, anonKiB = 0;
  int threads = 0;
};

// Reads /proc, so the process must still be running. A file that cannot be opened leaves its
// fields at 0.
Resident residentOf(pid_t pid) {
  Resident r;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kib = 0;
  std::string unit;
  while (rollup >> key) {
    // Keys are matched whole, so the address range at the top and the other counters are skipped
    // word by word. "Rss: 5120 kB" stores 5120.
    if (key == "Rss:" && rollup >> kib >> unit) r.rssKiB = kib;
    else if (key == "Anonymous:" && rollup >> kib >> unit) r.anonKiB = kib;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // Behind the eight characters of "Threads:" comes a tab, which stoi skips.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) r.threads = std::stoi(line.substr(8));
  return r;
}

// Starts the daemon in home, lets its start-up settle, and reads its memory.
std::optional<Resident> idleDaemon(const testing::TempDir& home) {
  // HOME points into the temporary directory, away from the user's own files, and the system bus
  // address names a socket inside it rather than the machine's real bus.
  std::map<std::string, std::string> env{{"HOME", home.path()},
                                         {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.file("no-bus")}};
  testing::Process d({WENDRIFT_BIN, "start", "--accept-terms"}, env, home.path());
  bool started = testing::eventually([&] { return d.err().find("daemon started") != std::string::npos; },
                                     seconds(30));
  // Stays empty if the start-up message did not appear within 30 seconds; printResident turns that
  // into "did not start".
  std::optional<Resident> r;
  if (started) {
    std::this_thread::sleep_for(seconds(1));
    r = residentOf(d.pid());
  }
  // Reached on both paths. Waiting for the exit matters because the next call starts a daemon in
  // the same home.
  d.signal(SIGTERM);
  d.wait();
  return r;
}

void printResident(const char* what, const std::optional<Resident>& r) {
  if (!r) {
    std::printf("%-34s did not start\n", what);
    return;
  }
  // What is resident but not anonymous is shown as file-backed: 9216 KiB with 6144 anonymous
  // prints 9.0 MB (anonymous 6.0, file-backed 3.0).
  std::printf("%-34s %6.1f MB (anonymous %.1f, file-backed %.1f), %d threads; goal <= 10 MB\n", what,
              r->rssKiB / 1024.0, r->anonKiB / 1024.0, (r->rssKiB - r->anonKiB) / 1024.0, r->threads);
}

void residentMemoryRows() {
  std::printf("\nidle daemon, no projects: resident memory (VmRSS)\n");
  // Shared by both starts, so the second one finds what the first left behind. The order of the
  // two rows is therefore part of the measurement.
  testing::TempDir home;
  printResident("first start (makes the root CA)", idleDaemon(home));
  printResident("later starts", idleDaemon(home));
}

}  // namespace

int main() {
  async::Runtime rt(2, 1);
  rt.start();
  testing::TempDir dir;
  std::string rpcPath = dir.file("bench.sock");
  std::string echoPath = dir.file("echo.sock");
  daemon::Router router;
  router.registerBuiltin("bench.ping",
                         [](const Context&, const std::string&, const std::string&) -> modules::Task<modules::RpcResult> {
                           co_return boost::json::value(boost::json::object{{"status", "ok"}});
                         });
  auto server = std::make_shared<daemon::RPCServer>(rt.executor(), router.handler(), Logger());
  auto [ctx, cancel] = Context::withCancel(Context());
  auto served = asio::co_spawn(rt.executor(), server->listenAndServe(ctx, rpcPath), asio::use_future);
  // Holds main until the server is listening, since the clients in run() connect straight away.
  asio::co_spawn(rt.executor(), server->waitListening(), asio::use_future).get();

  auto echoListener = rpctransport::Listener::listen(rt.executor(), echoPath);
  auto echoDone = asio::co_spawn(rt.executor(), echoServer(echoListener, rt.executor()), asio::use_future);

  std::printf("%-6s %-8s %14s %10s %10s\n", "server", "clients", "round trips/s", "p50 us", "p99 us");
  // Echo and RPC run back to back for each client count, so that the two sides of a ratio see
  // similar conditions.
  for (int clients : {1, 32}) {
    auto echo = run(echoPath, clients, seconds(3));
    auto rpc = run(rpcPath, clients, seconds(3));
    printRow("echo", clients, echo);
    printRow("rpc", clients, rpc);
    // A slower RPC layer shows as p99 above 1 and round trips below 1: 200 us against 100 us
    // prints 2.00x.
    std::printf("       %-8d rpc/echo: p99 %.2fx, round trips %.2fx\n", clients, rpc.p99us / echo.p99us,
                rpc.perSecond / echo.perSecond);
  }
  // Each server is told to end first and its future waited for second. get() on served would
  // otherwise block, as listenAndServe runs until it is stopped.
  echoListener->close();
  echoDone.get();
  asio::co_spawn(rt.executor(), server->stop(), asio::use_future).get();
  served.get();
  residentMemoryRows();
  return 0;
}
