// Loopback throughput of the SSH-over-TLS edge transport, our client against
// our server, next to OpenSSH's own port forwarding (ssh -L through an sshd
// started here with its own configuration and keys) as the reference.
//
//   ssh_bench [MiB per run, default 1024]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "base/async.hpp"
#include "bulk.hpp"
#include "fakes/edge/ssh_server.hpp"
#include "fakes/edge/test_ca.hpp"
#include "modules/tunnel/ssh/dial.hpp"
#include "openssh.hpp"
#include "support/raw_client.hpp"

namespace asio = boost::asio;
using namespace wendrift;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using tunnel::Task;

namespace {

// Divides a whole number of MiB without remainder, so the many-channel run moves the same total as
// the single one.
constexpr int kChannels = 64;

struct Figures {
  // Both in Gbit/s.
  double one = 0, many = 0;
  std::uint64_t oneBytes = 0, manyBytes = 0;  // as counted by the far side
};

// One transfer of n bytes; returns the count the far side saw.
using Transfer = std::function<Task<std::uint64_t>(std::uint64_t n)>;

// Runs the same transfer once alone and then kChannels times at once. The transfer must therefore
// allow overlapping calls, each with its own channel or socket. It blocks on futures, so call it
// from outside the runtime.
Figures measure(async::Runtime& rt, const Transfer& transfer, std::uint64_t bytes) {
  Figures f;
  auto start = Clock::now();
  auto one = asio::co_spawn(rt.executor(), transfer(bytes), asio::use_future).get();
  // The rate uses the returned count, so bytes that did not arrive do not raise it. Opening the
  // channel or connection is part of the time.
  f.one = bench::gbits(one, Clock::now() - start);
  f.oneBytes = one;

  start = Clock::now();
  std::vector<std::future<std::uint64_t>> parts;
  for (int i = 0; i < kChannels; ++i)
    parts.push_back(asio::co_spawn(rt.executor(), transfer(bytes / kChannels), asio::use_future));
  std::uint64_t total = 0;
  // Waits for every part, so the clock below stops with the slowest channel.
  for (auto& p : parts) total += p.get();
  f.many = bench::gbits(total, Clock::now() - start);
  f.manyBytes = total;
  return f;
}

// Our side: every channel the client opens is drained and counted.
Task<void> drainStream(std::shared_ptr<tunnel::Stream> s) {
  tunnel::AsyncStream as(s);
  try {
    // Returns after the client has ended its direction and the count has been written. If either
    // step fails, the catch lets control reach close() all the same.
    co_await bench::drainAndCount(as);
  } catch (const std::exception&) {
  }
  s->close();
}

Task<void> serveSession(std::shared_ptr<tunnel::ssh::ServerSession> session, asio::any_io_executor ex) {
  for (;;) {
    std::shared_ptr<tunnel::Stream> s;
    try {
      s = co_await session->acceptStream();
    } catch (const std::exception&) {
      // A throw from acceptStream means that no more channels will come; drains already started go
      // on by themselves.
      co_return;
    }
    asio::co_spawn(ex, drainStream(s), asio::detached);
  }
}

// Each call opens its own channel on the one shared transport, so the 64 parallel transfers
// compete inside a single SSH session.
Task<std::uint64_t> overChannel(std::shared_ptr<tunnel::Transport> t, std::uint64_t n) {
  Context bg;
  auto s = co_await t->openStream(bg);
  // Half-close: the server's drain sees the end of the data while its answer can still come back.
  auto endWrite = [s] { s->closeWrite(); };
  tunnel::AsyncStream as(s);
  auto seen = co_await bench::pushAndCount(as, n, endWrite);
  s->close();
  co_return seen;
}

// The reference's far end: a TCP sink that counts what each connection sent.
Task<void> drainSocket(tcp::socket sock) {
  try {
    // The readiness probe in startOpenSsh can also reach this sink, as a connection that sends
    // nothing. It counts 0 bytes, and a failed answer to it is swallowed here.
    co_await bench::drainAndCount(sock);
  } catch (const std::exception&) {
  }
}

Task<void> acceptSink(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto accepted = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor at the end of main fails the pending accept and ends the loop.
    if (std::get<0>(accepted)) co_return;
    asio::co_spawn(acceptor->get_executor(), drainSocket(std::move(std::get<1>(accepted))), asio::detached);
  }
}

// One TCP connection per transfer. ssh turns each into a channel of its single session, which
// matches what overChannel does on our side.
Task<std::uint64_t> overTcp(std::uint16_t port, std::uint64_t n) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  co_await sock.async_connect(ep, asio::use_awaitable);
  sock.set_option(tcp::no_delay(true));
  // pushAndCount takes the callable by value and a socket cannot be copied, so the lambda holds a
  // pointer. It stays valid because sock lives in this coroutine until the transfer is over.
  auto* raw = &sock;
  // Shuts down sending only; the count is still read from the same socket.
  auto endWrite = [raw] { raw->shutdown(tcp::socket::shutdown_send); };
  auto seen = co_await bench::pushAndCount(sock, n, endWrite);
  co_return seen;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib * 1024 * 1024;
  // The environment is set below before the runtime starts its threads, because setenv must not
  // run while another thread reads the environment.
  fakes::TestCertificates certs;
  ::setenv("WENDRIFT_CA_FILE", certs.caFile().c_str(), 1);
  async::Runtime rt(2);
  rt.start();

  // Ours: dialSsh against the fake edge's SSH-over-TLS server.
  auto server = std::make_shared<fakes::SshServer>(rt.executor(),
                                                   fakes::SshServer::Options{certs.certFile(), certs.keyFile()});
  // The executor is copied into the callback, which runs later on the runtime for each new
  // session.
  server->start([ex = rt.executor()](std::shared_ptr<tunnel::ssh::ServerSession> s) {
    asio::co_spawn(ex, serveSession(std::move(s), ex), asio::detached);
  });
  const std::string addr = "127.0.0.1:" + std::to_string(server->port());
  auto t = asio::co_spawn(rt.executor(), tunnel::ssh::dialSsh(Context::background(), addr, "bench-key", false),
                          asio::use_future)
               .get();
  // The lambda holds its own reference to the transport and passes it on by value, so each running
  // transfer keeps it alive.
  auto ours = measure(rt, [t](std::uint64_t n) { return overChannel(t, n); }, bytes);
  // Our client and server are shut down before the reference starts, so the two are not measured
  // side by side.
  t->close();
  server->stop();

  // The reference: the same transfers as TCP connections through ssh -L.
  testing::TempDir dir;
  // Bound and listening before ssh starts, because the forward needs the real port that the system
  // chose for 0.
  auto sink = std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(rt.executor(), acceptSink(sink), asio::detached);
  auto forward = bench::startOpenSsh(dir, bench::Forwarding::Local, sink->local_endpoint().port());
  std::optional<Figures> openssh;
  if (forward.why.empty()) {
    // Only the port is captured: std::function needs a copyable callable, and forward owns its
    // processes through unique_ptr.
    const auto port = forward.port;
    openssh = measure(rt, [port](std::uint64_t n) { return overTcp(port, n); }, bytes);
  }
  // Client before server. After a failed start either pointer may be null, and reset() accepts
  // that.
  forward.ssh.reset();
  forward.sshd.reset();
  // The posted lambda keeps the acceptor alive until it has run. The error code overload means a
  // failed close does not throw on a runtime thread.
  asio::post(sink->get_executor(), [sink] {
    boost::system::error_code ec;
    sink->close(ec);
  });

  auto mibOf = [](std::uint64_t b) { return static_cast<unsigned long long>(b >> 20); };
  std::printf("ssh-in-tls one channel      %8.2f Gbit/s  (%llu MiB)\n", ours.one, mibOf(ours.oneBytes));
  std::printf("ssh-in-tls %d channels      %8.2f Gbit/s  (%llu MiB)\n", kChannels, ours.many, mibOf(ours.manyBytes));
  // Empty when OpenSSH did not come up. Our own figures are printed either way, and the reason
  // takes the place of the reference rows.
  if (openssh) {
    std::printf("openssh -L one channel      %8.2f Gbit/s  (%llu MiB, %s)\n", openssh->one, mibOf(openssh->oneBytes),
                bench::kSshCipher);
    std::printf("openssh -L %d channels      %8.2f Gbit/s  (%llu MiB)\n", kChannels, openssh->many,
                mibOf(openssh->manyBytes));
    // Above 1 means ours is faster: 6 against 4 Gbit/s prints 1.50.
    std::printf("ratio ours/openssh          %8.2f (one channel), %.2f (%d channels)\n", ours.one / openssh->one,
                ours.many / openssh->many, kChannels);
  } else {
    std::printf("openssh reference skipped: %s\n", forward.why.c_str());
  }
  // Leaves the runtime time to carry out the posted close and the ends of the sessions before it
  // stops.
  std::this_thread::sleep_for(50ms);
  rt.stop();
  return 0;
}
