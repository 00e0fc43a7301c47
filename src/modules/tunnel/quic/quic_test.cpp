#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/async.hpp"
#include "fakes/edge/quic_server.hpp"
#include "fakes/edge/test_ca.hpp"
#include "modules/tunnel/quic/dial.hpp"
#include "modules/tunnel/quic/quic_transport.hpp"
#include "modules/tunnel/quic/stream.hpp"
#include "modules/tunnel/wire/stream_io.hpp"

namespace wendrift::tunnel::quic {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using wire::readExactly;
using wire::writeAll;

Task<std::string> readToEnd(std::shared_ptr<Stream> s) {
  AsyncStream as(s);
  std::string out;
  std::vector<char> buf(65536);
  for (;;) {
    auto r = co_await as.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf.data(), std::get<1>(r));
    if (std::get<0>(r) == asio::error::eof) co_return out;
    if (std::get<0>(r)) throw boost::system::system_error(std::get<0>(r));
  }
}

std::string errorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class QuicTest : public ::testing::Test {
 protected:
  QuicTest() : rt_(2) {
    ::setenv(kCaFileEnv, certs_.caFile().c_str(), 1);
    ::unsetenv(kForceSshEnv);
    rt_.start();
  }
  ~QuicTest() override {
    if (server_) server_->stop();
    rt_.stop();
  }

  void startServer(QuicSettings settings = {}) {
    server_ = std::make_shared<fakes::QuicServer>(rt_.executor(),
                                                  fakes::QuicServer::Options{certs_.certFile(), certs_.keyFile(), settings});
    server_->start([this](std::shared_ptr<Connection> c) {
      std::lock_guard lk(mu_);
      serverConns_.push_back(std::move(c));
      cv_.notify_all();
    });
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  template <class T>
  T run(Task<T> t) {
    auto f = asio::co_spawn(rt_.executor(), std::move(t), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("test task hung");
    return f.get();
  }

  std::shared_ptr<Transport> dial(bool devMode = false) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
    return run(dialQuic(ctx, address(), "key", devMode));
  }
  std::string dialError(std::string addr, bool devMode, SteadyClock::duration timeout = 10s) {
    return errorText([&] {
      auto [ctx, cancel] = Context::withTimeout(Context::background(), timeout);
      run(dialQuic(ctx, addr, "key", devMode));
    });
  }

  // The server side of the n-th accepted connection.
  std::shared_ptr<Connection> serverConn(std::size_t n = 0) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 30s, [&] { return serverConns_.size() > n; })) throw std::runtime_error("no server connection");
    return serverConns_[n];
  }

  fakes::TestCertificates certs_;
  async::Runtime rt_;
  std::shared_ptr<fakes::QuicServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Connection>> serverConns_;
};

TEST_F(QuicTest, StreamsCarryBytesBothWaysWithHalfClose) {
  startServer();
  auto t = dial();
  EXPECT_EQ(t->type(), "quic");
  EXPECT_EQ(t->remoteAddr(), address());
  auto edge = serverConn();

  // Opened by the daemon: the edge answers after our half-close.
  auto mine = run(t->openStream(Context::background()));
  EXPECT_EQ(mine->streamId(), 0u);
  run(writeAll(mine, asio::buffer(std::string("hello"))));
  EXPECT_FALSE(mine->context().done());
  mine->closeWrite();
  EXPECT_TRUE(run([&]() -> Task<bool> {
    co_await async::waitDone(mine->context());
    co_return true;
  }()));
  auto theirs = run(edge->acceptStream());
  EXPECT_EQ(run(readToEnd(theirs)), "hello");
  run(writeAll(theirs, asio::buffer(std::string("world"))));
  theirs->closeWrite();
  EXPECT_EQ(run(readToEnd(mine)), "world");
  mine->close();

  // Opened by the edge.
  auto pushed = run(edge->openStream());
  run(writeAll(pushed, asio::buffer(std::string("ping"))));
  pushed->closeWrite();
  auto accepted = run(t->acceptStream(Context::background()));
  EXPECT_EQ(accepted->streamId(), 1u);
  EXPECT_EQ(run(readToEnd(accepted)), "ping");
  run(writeAll(accepted, asio::buffer(std::string("pong"))));
  accepted->close();
  EXPECT_EQ(run(readToEnd(pushed)), "pong");
  t->close();
}

// One HTTP/1.1 exchange with chunked bodies: the requester half-closes after
// its request, the responder (accepted once the request's bytes arrive)
// answers on the same stream.
Task<std::string> askHttp(std::shared_ptr<Stream> stream) {
  AsyncStream s(stream);
  http::request<http::string_body> req{http::verb::post, "/upload", 11};
  req.set(http::field::host, "a.example");
  req.chunked(true);
  req.body() = std::string(100000, 'q');
  co_await http::async_write(s, req, asio::use_awaitable);
  stream->closeWrite();
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  co_await http::async_read(s, buf, res, asio::use_awaitable);
  EXPECT_TRUE(res.chunked());
  std::string answer = std::to_string(res.result_int()) + " " + res.body();
  co_return answer;
}

Task<std::string> serveHttp(Task<std::shared_ptr<Stream>> accept) {
  std::shared_ptr<Stream> stream = co_await std::move(accept);
  AsyncStream s(stream);
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(s, buf, req, asio::use_awaitable);
  http::response<http::string_body> res{http::status::created, 11};
  res.chunked(true);
  res.body() = "got " + std::to_string(req.body().size());
  co_await http::async_write(s, res, asio::use_awaitable);
  stream->close();
  std::string target(req.target());
  co_return target;
}

TEST_F(QuicTest, HttpOverStreamsInBothDirections) {
  startServer();
  auto t = dial();
  auto edge = serverConn();
  auto exchange = [&](std::shared_ptr<Stream> requester, Task<std::shared_ptr<Stream>> accept) {
    auto answer = asio::co_spawn(rt_.executor(), askHttp(requester), asio::use_future);
    auto target = asio::co_spawn(rt_.executor(), serveHttp(std::move(accept)), asio::use_future);
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get(), "201 got 100000");
    EXPECT_EQ(target.get(), "/upload");
  };
  exchange(run(t->openStream(Context::background())), edge->acceptStream());
  exchange(run(edge->openStream()), t->acceptStream(Context::background()));
  t->close();
}

}  // namespace
}  // namespace wendrift::tunnel::quic
