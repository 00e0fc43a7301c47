#include "modules/tunnel/backend/http_transport.hpp"

#include <mutex>
#include <thread>

#include <boost/asio.hpp>

#include "modules/tunnel/backend/client_fixture.hpp"

namespace wendrift::tunnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ProxySettings, ChoosesByScheme_SkipsLoopbackAndNoProxy) {
  ProxySettings p{"http://hp:3128", "http://sp:3128", "internal.test, .corp.test,10.0.0.0/8,db:5432,[::2]"};
  struct {
    const char* scheme;
    const char* host;
    const char* port;
    std::optional<std::string> want;
  } cases[] = {
      {"https", "api.wendrift.dev", "443", "http://sp:3128"},
      {"http", "api.wendrift.dev", "80", "http://hp:3128"},
      {"https", "localhost", "443", std::nullopt},
      {"https", "127.0.0.7", "443", std::nullopt},
      {"https", "::1", "443", std::nullopt},
      {"https", "internal.test", "443", std::nullopt},
      {"https", "a.internal.test", "443", std::nullopt},
      {"https", "xinternal.test", "443", "http://sp:3128"},
      {"https", "corp.test", "443", std::nullopt},
      {"https", "b.corp.test", "443", std::nullopt},
      {"https", "10.1.2.3", "443", std::nullopt},
      {"https", "11.1.2.3", "443", "http://sp:3128"},
      {"https", "db", "5432", std::nullopt},
      {"https", "db", "443", "http://sp:3128"},
      {"https", "::2", "443", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(p.proxyFor(c.scheme, c.host, c.port), c.want) << c.scheme << " " << c.host;
  EXPECT_EQ((ProxySettings{"", "http://sp:1", "*"}.proxyFor("https", "x.test", "443")), std::nullopt);
  EXPECT_EQ((ProxySettings{"http://hp:1", "", ""}.proxyFor("https", "x.test", "443")), std::nullopt);
}

// A small CONNECT proxy that sends every tunnel to 127.0.0.1, whatever
// host was asked for, and records what it was asked.
class ConnectProxy {
 public:
  ConnectProxy() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ConnectProxy() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto s = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, tunnel(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> tunnel(tcp::socket client) {
    std::string head;
    co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    auto target = head.substr(8, head.find(' ', 8) - 8);  // "CONNECT host:port HTTP/1.1"
    auto port = target.substr(target.rfind(':') + 1);
    tcp::socket upstream(io_);
    co_await upstream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                  static_cast<unsigned short>(std::stoi(port))),
                                    asio::use_awaitable);
    co_await asio::async_write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")),
                               asio::use_awaitable);
    auto a = std::make_shared<tcp::socket>(std::move(client));
    auto b = std::make_shared<tcp::socket>(std::move(upstream));
    asio::co_spawn(io_, pipe(a, b), asio::detached);
    asio::co_spawn(io_, pipe(b, a), asio::detached);
  }
  static asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

class ProxyTest : public ClientFixture {};

TEST_F(ProxyTest, HttpsGoesThroughConnectTunnel) {
  ConnectProxy proxy;
  auto o = options();
  o.baseURL = "https://backend.test:" + std::to_string(fake.port());
  o.transport.proxies.httpsProxy = "http://ann:s%3Acret@127.0.0.1:" + std::to_string(proxy.port());
  BackendClient viaProxy(o);
  fake.on("GET", "/api/v1/edge-servers", fakes::Answer::json(200, R"({"edge_servers":[{"hostname":"e"}]})"));
  EXPECT_EQ(run(viaProxy.listEdgeServers(Context(), key)).size(), 1u);

  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  std::string target = "backend.test:" + std::to_string(fake.port());
  EXPECT_TRUE(hasPrefix(heads[0], "CONNECT " + target + " HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic YW5uOnM6Y3JldA=="), std::string::npos) << heads[0];
  // The request itself reached the backend under its own name.
  EXPECT_EQ(fake.requests().at(0).header("Host"), target);
}

// The trust file is read at the first HTTPS request: a client made with an
// unreadable one (the daemon makes its backend client as it starts) fails
// each request with the file named, not its own construction.
class TrustFileTest : public ClientFixture {};

TEST_F(TrustFileTest, AnUnreadableOneFailsEachRequestNotTheClient) {
  auto o = options();
  o.transport.caFile = "/nonexistent/ca.pem";
  std::unique_ptr<BackendClient> client;
  ASSERT_NO_THROW(client = std::make_unique<BackendClient>(o));
  fake.on("GET", "/api/v1/edge-servers", fakes::Answer::json(200, R"({"edge_servers":[{"hostname":"e"}]})"));
  for (int i = 0; i < 2; ++i) {
    auto text = failure(client->listEdgeServers(Context(), key));
    EXPECT_NE(text.find("Loading CA file /nonexistent/ca.pem: "), std::string::npos) << text;
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace wendrift::tunnel
