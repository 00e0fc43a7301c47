// JSON-RPC round trips per second and p50/p99 latency of a trivial method
// over the real Unix socket, with 1 and with 32 concurrent clients, beside a
// plain Unix-socket line echo on the same runtime with the same lines: the
// ratios say what the RPC layer costs above the socket itself.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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
#include "support/raw_client.hpp"

using namespace wendrift;
using namespace std::chrono;
namespace asio = boost::asio;

namespace {

struct Figures {
  double perSecond;
  double p50us, p99us;
};

std::string requestLine(long id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"bench.ping"})"; }

Figures run(const std::string& path, int clients, seconds length) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      testing::RawClient c(path);
      long id = 0;
      while (!stop) {
        auto t0 = steady_clock::now();
        c.sendLine(requestLine(++id));
        if (!c.readLine()) return;
        latencies[i].push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) return {0, 0, 0};
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
  return {all.size() / duration<double>(length).count(), pct(0.50), pct(0.99)};
}

async::Task<void> echoConnection(rpctransport::Socket sock) {
  std::string buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, written] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    buf.erase(0, n);
  }
}

// Accepts until the listener closes; each connection on a strand, as the
// RPC server places its own.
async::Task<void> echoServer(std::shared_ptr<rpctransport::Listener> listener, asio::any_io_executor ex) {
  for (;;) {
    auto [ec, sock] = co_await listener->acceptor().async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto connEx = sock.get_executor();
    async::spawn(connEx, "echo connection", echoConnection(std::move(sock)), Logger());
  }
}

void printRow(const char* what, int clients, const Figures& f) {
  std::printf("%-6s %-8d %14.0f %10.1f %10.1f\n", what, clients, f.perSecond, f.p50us, f.p99us);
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
  asio::co_spawn(rt.executor(), server->waitListening(), asio::use_future).get();

  auto echoListener = rpctransport::Listener::listen(rt.executor(), echoPath);
  auto echoDone = asio::co_spawn(rt.executor(), echoServer(echoListener, rt.executor()), asio::use_future);

  std::printf("%-6s %-8s %14s %10s %10s\n", "server", "clients", "round trips/s", "p50 us", "p99 us");
  for (int clients : {1, 32}) {
    auto echo = run(echoPath, clients, seconds(3));
    auto rpc = run(rpcPath, clients, seconds(3));
    printRow("echo", clients, echo);
    printRow("rpc", clients, rpc);
    std::printf("       %-8d rpc/echo: p99 %.2fx, round trips %.2fx\n", clients, rpc.p99us / echo.p99us,
                rpc.perSecond / echo.perSecond);
  }
  echoListener->close();
  echoDone.get();
  asio::co_spawn(rt.executor(), server->stop(), asio::use_future).get();
  served.get();
  return 0;
}
