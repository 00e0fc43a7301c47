// JSON-RPC round trips per second and p50/p99 latency of a trivial method
// over the real Unix socket, with 1 and with 32 concurrent clients.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "daemon/router.hpp"
#include "daemon/rpc_server.hpp"
#include "support/raw_client.hpp"

using namespace wendrift;
using namespace std::chrono;
namespace asio = boost::asio;

namespace {

struct Figures {
  double perSecond;
  double p50us, p99us;
};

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
        c.sendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":"bench.ping"})");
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

}  // namespace

int main() {
  async::Runtime rt(2, 1);
  rt.start();
  testing::TempDir dir;
  std::string path = dir.file("bench.sock");
  daemon::Router router;
  router.registerBuiltin("bench.ping",
                         [](const Context&, const std::string&, const std::string&) -> modules::Task<modules::RpcResult> {
                           co_return boost::json::value(boost::json::object{{"status", "ok"}});
                         });
  auto server = std::make_shared<daemon::RPCServer>(rt.executor(), router.handler(), Logger());
  auto [ctx, cancel] = Context::withCancel(Context());
  auto served = asio::co_spawn(rt.executor(), server->listenAndServe(ctx, path), asio::use_future);
  asio::co_spawn(rt.executor(), server->waitListening(), asio::use_future).get();

  std::printf("%-10s %14s %10s %10s\n", "clients", "round trips/s", "p50 us", "p99 us");
  for (int clients : {1, 32}) {
    auto f = run(path, clients, seconds(3));
    std::printf("%-10d %14.0f %10.1f %10.1f\n", clients, f.perSecond, f.p50us, f.p99us);
  }
  asio::co_spawn(rt.executor(), server->stop(), asio::use_future).get();
  served.get();
  return 0;
}
