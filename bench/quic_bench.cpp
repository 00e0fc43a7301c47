// Loopback throughput and latency of the QUIC edge transport against the
// fake edge, next to a TLS 1.3 stream over TCP (OpenSSL) as the reference.
//
//   quic_bench [MiB per run, default 1024]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "base/async.hpp"
#include "bulk.hpp"
#include "fakes/edge/quic_server.hpp"
#include "fakes/edge/test_ca.hpp"
#include "modules/tunnel/quic/dial.hpp"
#include "modules/tunnel/wire/stream_io.hpp"

namespace asio = boost::asio;
using namespace wendrift;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tunnel::Task;

namespace {

using bench::gbits;
using bench::kChunk;

// Edge side: 'S' streams are drained and answered with their byte count,
// 'E' streams echo one byte.
Task<void> serveStream(std::shared_ptr<tunnel::Stream> s) {
  tunnel::AsyncStream as(s);
  char mode = 0;
  // Takes exactly one byte, so the payload behind it is left for drainAndCount and the mode byte
  // never enters the count.
  co_await tunnel::wire::readExactly(s, asio::buffer(&mode, 1));
  if (mode == 'E') {
    co_await tunnel::wire::writeAll(s, asio::buffer(&mode, 1));
    s->close();
    co_return;
  }
  // Returns from its read loop only when the client's closeWrite() ends that direction, then sends
  // the count back on the half that is still open.
  co_await bench::drainAndCount(as);
  s->close();
}

// Accepts for as long as the connection lives. Each stream gets a coroutine of its own, so a long
// drain does not hold up the next accept and 64 streams can be served side by side.
Task<void> serveConnection(std::shared_ptr<tunnel::quic::Connection> c) {
  for (;;) {
    std::shared_ptr<tunnel::Stream> s;
    try {
      s = co_await c->acceptStream();
    } catch (...) {
      // acceptStream reports the end of the connection by throwing, which is the normal way out of
      // this loop.
      co_return;
    }
    asio::co_spawn(c->executor(), serveStream(s), asio::detached);
  }
}

// Client half of an 'S' stream. The result is the number the far side counted, not the number
// written here.
Task<std::uint64_t> sendBulk(std::shared_ptr<tunnel::Stream> s, std::uint64_t bytes) {
  char mode = 'S';
  co_await tunnel::wire::writeAll(s, asio::buffer(&mode, 1));
  // Lambdas here capture locals only: g++ 12 may corrupt captured parameters.
  auto stream = s;
  // Ends only the sending direction. A full close here would also give up the direction the count
  // comes back on.
  auto endWrite = [stream] { stream->closeWrite(); };
  tunnel::AsyncStream as(stream);
  auto seen = co_await bench::pushAndCount(as, bytes, endWrite);
  stream->close();
  co_return seen;
}

template <class T>
T wait(std::future<T> f) {
  // Blocks the calling thread and rethrows what the coroutine threw. Call it from main, not from a
  // runtime thread that the coroutine may need.
  return f.get();
}

// TLS 1.3 over loopback TCP, one stream of `bytes`.
double tlsReference(asio::io_context& io, const fakes::TestCertificates& certs, std::uint64_t bytes) {
  asio::ssl::context sctx(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(sctx.native_handle(), TLS1_3_VERSION);
  sctx.use_certificate_chain_file(certs.certFile());
  sctx.use_private_key_file(certs.keyFile(), asio::ssl::context::pem);
  asio::ssl::context cctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(cctx.native_handle(), TLS1_3_VERSION);
  cctx.load_verify_file(certs.caFile());
  cctx.set_verify_mode(asio::ssl::verify_peer);

  // Port 0 lets the system pick one. The acceptor listens from here on, so the client's connect
  // can queue even if the server thread has not reached accept() yet.
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  auto port = acc.local_endpoint().port();
  // Both ends use blocking calls, so the server needs its own thread: the handshake cannot finish
  // unless the two sides run at the same time.
  auto server = std::async(std::launch::async, [&] {
    asio::ssl::stream<asio::ip::tcp::socket> s(acc.accept(), sctx);
    s.handshake(asio::ssl::stream_base::server);
    std::vector<char> buf(kChunk);
    std::uint64_t total = 0;
    boost::system::error_code ec;
    while (total < bytes) total += s.read_some(asio::buffer(buf), ec);
    asio::write(s, asio::buffer(&total, sizeof total));
  });
  asio::ssl::stream<asio::ip::tcp::socket> c(io, cctx);
  c.next_layer().connect({asio::ip::address_v4::loopback(), port});
  // The server name travels in the first handshake message, so it has to be set before
  // handshake().
  SSL_set_tlsext_host_name(c.native_handle(), "localhost");
  c.handshake(asio::ssl::stream_base::client);
  std::vector<char> buf(kChunk, 't');
  // Starts after the handshake, so connection setup is not part of the figure.
  auto start = Clock::now();
  for (std::uint64_t off = 0; off < bytes; off += buf.size())
    asio::write(c, asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), bytes - off)));
  std::uint64_t seen = 0;
  asio::read(c, asio::buffer(&seen, sizeof seen));
  // Taken once the count is back. The last write returns when the data is merely buffered, whereas
  // the count shows that the server has read it all.
  auto took = Clock::now() - start;
  server.get();
  // For 1 GiB in one second this is 1,073,741,824 * 8 / 1e9, about 8.59 Gbit/s.
  return gbits(bytes, took);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib * 1024 * 1024;
  // The setenv below runs before the runtime starts its threads, because changing the environment
  // while another thread reads it is a data race.
  fakes::TestCertificates certs;
  ::setenv(tunnel::quic::kCaFileEnv, certs.caFile().c_str(), 1);
  // Client and fake edge share this runtime, so the QUIC figures carry the cost of both ends.
  async::Runtime rt(2);
  rt.start();
  auto server = std::make_shared<fakes::QuicServer>(rt.executor(),
                                                    fakes::QuicServer::Options{certs.certFile(), certs.keyFile(), {}});
  server->start([](std::shared_ptr<tunnel::quic::Connection> c) {
    asio::co_spawn(c->executor(), serveConnection(c), asio::detached);
  });
  std::string addr = "127.0.0.1:" + std::to_string(server->port());
  auto t = wait(asio::co_spawn(rt.executor(), tunnel::quic::dialQuic(Context::background(), addr, "k", false),
                               asio::use_future));

  // One stream.
  auto start = Clock::now();
  // co_spawn gets the lambda itself and keeps it for as long as the coroutine runs. Its reference
  // captures stay valid because wait() holds main here until the end.
  auto one = wait(asio::co_spawn(
      rt.executor(),
      [&]() -> Task<std::uint64_t> {
        Context bg;
        auto s = co_await t->openStream(bg);
        auto n = co_await sendBulk(s, bytes);
        co_return n;
      },
      asio::use_future));
  // Uses the far side's count, so a short transfer lowers the rate instead of inflating it.
  // Opening the stream is included in the time.
  double single = gbits(one, Clock::now() - start);

  // 64 streams at once, same total.
  constexpr int kStreams = 64;
  start = Clock::now();
  std::vector<std::future<std::uint64_t>> parts;
  for (int i = 0; i < kStreams; ++i)
    parts.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> Task<std::uint64_t> {
          Context bg;
          auto s = co_await t->openStream(bg);
          // The size is a whole number of MiB, so it divides by 64 without remainder: 1024 MiB
          // gives 16 MiB per stream.
          auto n = co_await sendBulk(s, bytes / kStreams);
          co_return n;
        },
        asio::use_future));
  std::uint64_t total = 0;
  for (auto& p : parts) total += p.get();
  double many = gbits(total, Clock::now() - start);

  // Stream-open round trips, one after another.
  constexpr int kRounds = 1000;
  // The lambda is called on the spot, so its closure is a temporary that the coroutine still reads
  // its captures through. It lives to the end of the full expression, and wait() in that same
  // expression outlasts the coroutine.
  auto latency = wait(asio::co_spawn(
      rt.executor(),
      [&]() -> Task<double> {
        Context bg;
        auto begin = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
          // A new stream every round, so the average covers opening it and one byte each way.
          // 1,000 rounds in 100 ms give 100 us.
          auto s = co_await t->openStream(bg);
          char b = 'E';
          co_await tunnel::wire::writeAll(s, asio::buffer(&b, 1));
          co_await tunnel::wire::readExactly(s, asio::buffer(&b, 1));
          s->close();
        }
        co_return std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / kRounds;
      }(),
      asio::use_future));
  t->close();

  asio::io_context io;
  // Runs after the QUIC connection is closed, so the two do not compete for the processor. All
  // calls are blocking, and io.run() is not needed.
  double tls = tlsReference(io, certs, bytes);
  std::printf("quic one stream      %8.2f Gbit/s  (%llu MiB)\n", single, static_cast<unsigned long long>(one >> 20));
  std::printf("quic %d streams      %8.2f Gbit/s  (%llu MiB)\n", kStreams, many, static_cast<unsigned long long>(total >> 20));
  std::printf("quic stream open rtt %8.1f us\n", latency);
  std::printf("tls1.3/tcp reference %8.2f Gbit/s\n", tls);
  std::printf("ratio quic/tls       %8.2f (one stream), %.2f (%d streams)\n", single / tls, many / tls, kStreams);
  server->stop();
  // The runtime keeps running for a moment after stop(), so that work queued by the closing
  // connection can still be carried out.
  std::this_thread::sleep_for(50ms);
  rt.stop();
  return 0;
}
