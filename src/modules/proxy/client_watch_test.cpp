/*
 * Runs a client against a proxy daemon and a target whose answer waits for a gate, and checks that
 * bytes sent during that wait arrive unbroken. Each round waits until the target has seen the
 * first request, sends more, pauses, then sets the gate and reads the answers. The client's reads
 * share one buffer, so bytes read past one answer are kept for the next read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "modules/proxy/client_watch.hpp"
#include "modules/proxy/proxy_harness_test.hpp"
#include "modules/proxy/upstream_pool.hpp"

namespace wendrift::modules::proxy {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A client of the proxy over plain TCP or TLS.
class Client {
 public:
  Client(int port, bool secure) : secure_(secure) {
    s_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    if (secure_) {
      // Set before the handshake, as the name travels in the ClientHello, from which the proxy
      // picks the certificate.
      SSL_set_tlsext_host_name(s_.native_handle(), "app.local");
      s_.handshake(asio::ssl::stream_base::client);
    }
  }
  void send(const std::string& bytes) {
    onStream([&](auto& s) { asio::write(s, asio::buffer(bytes)); });
  }
  template <class Message>
  void read(Message& m) {
    within([&](auto done) { onStream([&](auto& s) { http::async_read(s, buf_, m, done); }); });
  }
  template <class Parser>
  void readHeader(Parser& p) {
    within([&](auto done) { onStream([&](auto& s) { http::async_read_header(s, buf_, p, done); }); });
  }
  // At least n bytes after an answer's head.
  std::string readBytes(std::size_t n) {
    // Bytes that came along with the head are already in buf_ and count towards n. Nothing is
    // consumed, so a further call would return the same bytes again.
    while (buf_.size() < n) {
      std::size_t got = 0;
      within([&](auto done) {
        onStream([&](auto& s) {
          s.async_read_some(buf_.prepare(4096), [&got, done](boost::system::error_code ec, std::size_t k) {
            got = k;
            done(ec, k);
          });
        });
      });
      buf_.commit(got);
    }
    return beast::buffers_to_string(buf_.data());
  }

 private:
  template <class Use>
  void onStream(Use use) {
    if (secure_)
      use(s_);
    else
      use(s_.next_layer());
  }
  // Runs one read to its end; a proxy that never answers fails the test
  // instead of hanging it.
  template <class Start>
  void within(Start start) {
    bool ended = false;
    boost::system::error_code result;
    start([&](boost::system::error_code ec, std::size_t) {
      ended = true;
      result = ec;
    });
    // A context that ran out of work stays stopped; without the restart a later read would return
    // at once without having ended.
    io_.restart();
    io_.run_for(10s);
    if (!ended) throw std::runtime_error("no answer within 10 s");
    if (result) throw boost::system::system_error(result);
  }

  bool secure_;
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> s_{io_, tls_};
  beast::flat_buffer buf_;
};

std::string request(const std::string& path, const std::string& fields = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: app.local\r\n" + fields + "\r\n";
}

// What the client sends while the target still works on its request is
// read meanwhile, and must reach the target whole and in order: the next
// request, short, longer than one read of the watch, or cut across two
// sends; and the first bytes on a connection switching protocols.
TEST(ProxyClientWatch, WhatTheClientSendsWhileTheTargetWorksArrivesInOrder) {
  // 5096 bytes, so the request cannot fit in one 4096-byte read of the watch.
  const std::string padding(ClientWatch<PlainStream>::kRoom + 1000, 'p');
  const std::string second = request("/second", "X-Pad: " + padding + "\r\n");
  struct Case {
    const char* name;
    std::string withFirst, whileTargetWorks;
  };
  // In the last case the cut at 100 falls inside the padding: request line and Host take 39 bytes
  // and "X-Pad: " 7 more, so 54 letters go out with the first request.
  const Case cases[] = {
      {"short", "", request("/second", "X-Pad: short\r\n")},
      {"longer than one read", "", second},
      {"cut across two sends", second.substr(0, 100), second.substr(100)},
  };
  for (bool secure : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (secure ? " over TLS" : ""));
      ProxyDaemon d;
      Target target;
      d.addService("p1", "http://127.0.0.1:" + std::to_string(target.port),
                   {endpoint("app.local", secure ? "https" : "http")});
      Client client(secure ? d.httpsPort : d.httpPort, secure);
      client.send(request("/first", "X-Late: 1\r\n") + c.withFirst);
      // Sending sooner could let the bytes arrive together with the first request, leaving the
      // watch nothing to read.
      ASSERT_TRUE(wendrift::testing::eventually([&] { return target.lastRequest().starts_with("GET /first"); }));
      client.send(c.whileTargetWorks);
      std::this_thread::sleep_for(100ms);
      target.gate.set_value();
      http::response<http::string_body> first, next;
      client.read(first);
      client.read(next);
      EXPECT_EQ(first.result_int(), 200);
      EXPECT_THAT(first.body(), StartsWith("GET /first"));
      EXPECT_EQ(next.result_int(), 200);
      std::string sent = c.withFirst + c.whileTargetWorks;
      EXPECT_THAT(next.body(), StartsWith("GET /second"));
      // The final 2 drops the blank line that ends the request: in the short case the body must
      // contain "X-Pad: short" and its line end.
      EXPECT_THAT(next.body(), HasSubstr(sent.substr(sent.find("X-Pad"), sent.size() - sent.find("X-Pad") - 2)));
    }
  }
  for (bool secure : {false, true}) {
    ProxyDaemon d;
    Target target;
    d.addService("p1", "http://127.0.0.1:" + std::to_string(target.port),
                 {endpoint("app.local", secure ? "https" : "http")});
    SCOPED_TRACE(secure ? "switching over TLS" : "switching");
    Client c(secure ? d.httpsPort : d.httpPort, secure);
    c.send(request("/ws", "X-Late: 1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"));
    ASSERT_TRUE(wendrift::testing::eventually([&] { return target.lastRequest().starts_with("GET /ws"); }));
    c.send("early");
    std::this_thread::sleep_for(100ms);
    target.gate.set_value();
    // Only the head is parsed; what follows a 101 belongs to the new protocol and stays in the
    // buffer for readBytes.
    http::response_parser<http::empty_body> p;
    c.readHeader(p);
    EXPECT_EQ(p.get().result_int(), 101);
    c.send("late");
    // 5 bytes sent before the switch and 4 after it; the early ones must come back first.
    EXPECT_EQ(c.readBytes(9), "earlylate");
  }
}

}  // namespace
}  // namespace wendrift::modules::proxy
