#include "base/tls_socket.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace wendrift {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using async::Task;
using boost::system::error_code;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A server context with a throw-away self-signed P-256 certificate.
void useSelfSignedCertificate(ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

// Our TlsSocket as the server, Asio's TLS stream as an independent client,
// on one single-threaded loop. The server's handshake gets the client's
// first bytes already read, as the proxy hands over a ClientHello.
class TlsSocketTest : public ::testing::Test {
 protected:
  TlsSocketTest() : serverTls_(ssl::context::tls_server), clientTls_(ssl::context::tls_client), client(io_, clientTls_) {
    useSelfSignedCertificate(serverTls_);
    clientTls_.set_verify_mode(ssl::verify_none);
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.next_layer().connect(acceptor.local_endpoint());
    server.emplace(TcpSocket(acceptor.accept()), serverTls_);
  }

  // Runs the loop until every task ended; false when that took too long.
  bool runAll(std::chrono::seconds limit = 10s) {
    io_.run_for(limit);
    return io_.stopped();
  }

  template <class F>
  void spawn(F f) {
    asio::co_spawn(io_, std::move(f), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }

  // Both handshakes; the server first reads what the client sent itself.
  void handshake() {
    spawn([this]() -> Task<void> {
      auto [ec] = co_await client.async_handshake(ssl::stream_base::client, kTuple);
      EXPECT_FALSE(ec) << ec.message();
    });
    spawn([this]() -> Task<void> {
      std::string first(5, '\0');
      co_await asio::async_read(server->next_layer(), asio::buffer(first), kTuple);
      auto ec = co_await server->handshake(ssl::stream_base::server, asio::buffer(first));
      EXPECT_FALSE(ec) << ec.message();
    });
    ASSERT_TRUE(runAll());
    io_.restart();
  }

  // Reads through the server until `n` bytes or a failure.
  Task<std::string> serverReads(std::size_t n, std::size_t piece = 4096) {
    std::string got;
    std::vector<char> buf(piece);
    while (got.size() < n) {
      auto [ec, k] = co_await server->async_read_some(asio::buffer(buf), kTuple);
      got.append(buf.data(), k);
      if (ec) break;
    }
    co_return got;
  }

  asio::io_context io_{1};
  ssl::context serverTls_, clientTls_;

 public:
  ssl::stream<tcp::socket> client;
  std::optional<TlsSocket> server;
};

TEST_F(TlsSocketTest, BytesCrossBothWaysWholeAndInOrder) {
  handshake();
  struct Case {
    std::string name;
    std::vector<std::size_t> pieces;  // the server's answer, as one gathered write
  };
  const std::vector<Case> cases = {
      {"one byte", {1}},
      {"a small answer in pieces", {120, 7, 300}},
      {"exactly one record", {16 * 1024}},
      {"one byte past a record, in pieces", {16 * 1024, 1}},
      {"many records", {300 * 1024}},
      {"small and large pieces", {40, 70 * 1024, 3}},
  };
  for (const auto& c : cases) {
    std::size_t total = 0;
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      pieces.push_back(pattern(c.pieces[i], static_cast<char>('a' + i)));
      total += c.pieces[i];
    }
    const std::string request = pattern(total, 'R');
    std::string echoedByServer, answer;
    spawn([&]() -> Task<void> { co_await asio::async_write(client, asio::buffer(request), kTuple); });
    spawn([&]() -> Task<void> {
      echoedByServer = co_await serverReads(request.size());
      std::vector<asio::const_buffer> gathered;
      for (auto& p : pieces) gathered.push_back(asio::buffer(p));
      auto [ec, n] = co_await asio::async_write(*server, gathered, kTuple);
      EXPECT_FALSE(ec) << c.name;
      EXPECT_EQ(n, total) << c.name;
    });
    spawn([&]() -> Task<void> {
      answer.resize(total);
      auto [ec, n] = co_await asio::async_read(client, asio::buffer(answer), kTuple);
      EXPECT_FALSE(ec) << c.name << ": " << ec.message();
    });
    ASSERT_TRUE(runAll()) << c.name;
    io_.restart();
    std::string joined;
    for (auto& p : pieces) joined += p;
    EXPECT_EQ(echoedByServer, request) << c.name;
    EXPECT_EQ(answer, joined) << c.name;
  }
}

// Two requests that arrived together: the second is read without waiting
// for the socket, and the socket is known to hold it until then.
TEST_F(TlsSocketTest, BytesTakenAlreadyAreReadWithoutTheSocket) {
  handshake();
  std::optional<std::string> first, second;
  bool bufferedBetween = true, bufferedAfter = true;
  spawn([&]() -> Task<void> {
    std::string both = "first-request|second-request";
    co_await asio::async_write(client, asio::buffer(both), kTuple);
  });
  spawn([&]() -> Task<void> {
    first = co_await serverReads(14, 14);
    bufferedBetween = server->hasBufferedInput();
    second = co_await serverReads(14, 64);
    bufferedAfter = server->hasBufferedInput();
  });
  ASSERT_TRUE(runAll(5s));
  EXPECT_EQ(first, "first-request|");
  EXPECT_TRUE(bufferedBetween);
  EXPECT_EQ(second, "second-request");
  EXPECT_FALSE(bufferedAfter);
}

// A read waiting for the client holds up neither a write nor its own
// completion once the client answers what the write carried.
TEST_F(TlsSocketTest, AWaitingReadAndAWriteRunTogether) {
  handshake();
  const std::string big = pattern(2 * 1024 * 1024, 'w');
  std::string readByServer, readByClient;
  spawn([&]() -> Task<void> { readByServer = co_await serverReads(5); });
  spawn([&]() -> Task<void> {
    auto [ec, n] = co_await asio::async_write(*server, asio::buffer(big), kTuple);
    EXPECT_FALSE(ec) << ec.message();
  });
  spawn([&]() -> Task<void> {
    readByClient.resize(big.size());
    co_await asio::async_read(client, asio::buffer(readByClient), kTuple);
    co_await asio::async_write(client, asio::buffer(std::string("thanks")), kTuple);
  });
  ASSERT_TRUE(runAll());
  EXPECT_EQ(readByClient, big);
  EXPECT_EQ(readByServer.substr(0, 5), "thank");
}

// A write at once takes all the bytes, sealed; what the socket left goes
// first with the next write, a write of nothing too, and nothing is sent
// twice or out of order.
TEST_F(TlsSocketTest, WhatAWriteNowLeavesGoesOutWithTheNextWrite) {
  handshake();
  struct Case {
    std::string name;
    std::size_t now;  // bytes written at once
    std::string after;  // what the next write carries
  };
  const std::vector<Case> cases = {
      {"a small answer", 200, ""},
      {"more than the socket takes, then nothing", 8 * 1024 * 1024, ""},
      {"more than the socket takes, then more", 8 * 1024 * 1024, pattern(50 * 1024, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = pattern(c.now, 'n');
    boost::system::error_code ec;
    EXPECT_EQ(server->writeNow(asio::buffer(first), ec), first.size());
    EXPECT_FALSE(ec) << ec.message();
    const bool left = server->hasUnsentOutput();
    EXPECT_EQ(left, c.now > 1024 * 1024) << "a small answer leaves at once";
    if (left || !c.after.empty()) {
      spawn([&]() -> Task<void> {
        auto [wec, n] = co_await server->async_write_some(asio::buffer(c.after), kTuple);
        EXPECT_FALSE(wec) << wec.message();
        EXPECT_EQ(n, c.after.size());
      });
    }
    std::string got(first.size() + c.after.size(), '\0');
    spawn([&]() -> Task<void> {
      auto [rec, n] = co_await asio::async_read(client, asio::buffer(got), kTuple);
      EXPECT_FALSE(rec) << rec.message();
    });
    ASSERT_TRUE(runAll());
    io_.restart();
    EXPECT_FALSE(server->hasUnsentOutput());
    EXPECT_TRUE(got == first + c.after);
  }
}

// A key update the client asks for is answered from the read that opens
// it, ahead of the next answer, which the client reads under the new key.
TEST_F(TlsSocketTest, AKeyUpdateIsAnsweredBeforeWhatFollows) {
  handshake();
  std::string readByServer, answer(6, '\0');
  spawn([&]() -> Task<void> {
    EXPECT_EQ(SSL_key_update(client.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    co_await asio::async_write(client, asio::buffer(std::string("ping")), kTuple);
    auto [ec, n] = co_await asio::async_read(client, asio::buffer(answer), kTuple);
    EXPECT_FALSE(ec) << ec.message();
  });
  spawn([&]() -> Task<void> {
    readByServer = co_await serverReads(4);
    co_await asio::async_write(*server, asio::buffer(std::string("pong!!")), kTuple);
  });
  ASSERT_TRUE(runAll());
  EXPECT_EQ(readByServer, "ping");
  EXPECT_EQ(answer, "pong!!");
  EXPECT_EQ(SSL_get_key_update_type(client.native_handle()), SSL_KEY_UPDATE_NONE);
}

TEST_F(TlsSocketTest, TheClientsCloseNotifyEndsReadsWithEof) {
  handshake();
  error_code readEnd;
  spawn([&]() -> Task<void> { co_await client.async_shutdown(kTuple); });
  spawn([&]() -> Task<void> {
    char c;
    std::tie(readEnd, std::ignore) = co_await server->async_read_some(asio::buffer(&c, 1), kTuple);
    // Asio's shutdown waits for ours; closing ends it.
    server->next_layer().close();
  });
  ASSERT_TRUE(runAll());
  EXPECT_EQ(readEnd, asio::error::eof);
}

TEST_F(TlsSocketTest, AHandshakeOnSomethingElseFailsAndAnswersWithAnAlert) {
  std::optional<error_code> result;
  std::string answered;
  spawn([&]() -> Task<void> {
    // A ClientHello with nothing in it.
    std::string junk("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9);
    co_await asio::async_write(client.next_layer(), asio::buffer(junk), kTuple);
    std::vector<char> buf(64);
    auto [ec, n] = co_await client.next_layer().async_read_some(asio::buffer(buf), kTuple);
    answered.assign(buf.data(), n);
  });
  spawn([&]() -> Task<void> {
    result = co_await server->handshake(ssl::stream_base::server);
    server->next_layer().close();
  });
  ASSERT_TRUE(runAll());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered[0], '\x15') << "a TLS alert record";
}

}  // namespace
}  // namespace wendrift
