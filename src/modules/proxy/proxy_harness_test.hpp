#pragma once
// The daemon in-process with the proxy and what it is handed, a scripted
// local target, and blocking HTTP(S) clients, all on loopback.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/async.hpp"
#include "base/event_loops.hpp"
#include "config/config.hpp"
#include "configstore/store.hpp"
#include "daemon/daemon.hpp"
#include "modules/certificates/certificates.hpp"
#include "modules/inspector/daemon_harness_test.hpp"
#include "modules/inspector/inspector_module.hpp"
#include "modules/proxy/proxy_module.hpp"
#include "modules/stats/stats.hpp"
#include "support/process.hpp"

namespace wendrift::modules::proxy::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A port nobody listens on right now.
inline int freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// The local service behind the proxy. "/ws" switches protocols and echoes;
// "/slow" never answers; "/stream" answers in chunks; "/gate" waits between
// two chunks; "/drop" closes a connection that has answered before, as a
// kept-alive server does that gives up just as a request arrives; "/bye"
// closes the connection right after its answer, which did not say so;
// anything else answers 200 with the request's header block as the body.
// A request with an X-Late field waits for the gate before it is served.
class Target {
 public:
  Target() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~Target() {
    stopping_ = true;
    try {
      gate.set_value();
    } catch (const std::future_error&) {
    }
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Wake the accept call.
    try {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    } catch (...) {
    }
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& s : open_) s->shutdown(tcp::socket::shutdown_both, ec);
    for (auto& t : workers_) t.join();
  }
  std::string lastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int port = 0;
  // "/gate" sends the rest of its answer once this is set.
  std::promise<void> gate;

 private:
  void acceptLoop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mu_);
      open_.push_back(s);
      workers_.emplace_back([this, s] { serve(*s); });
    }
  }
  void serve(tcp::socket& s) {
    beast::flat_buffer buf;
    for (bool answered = false;; answered = true) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(s, buf, req, ec);
      if (ec) return;
      std::ostringstream head;
      head << req.base();
      {
        std::lock_guard lock(mu_);
        last_ = head.str() + req.body();
      }
      if (req.count("X-Late")) gate.get_future().wait();
      if (req.target() == "/drop" && answered) {
        s.close(ec);
        return;
      }
      if (req.target() == "/slow") {
        char c;
        s.read_some(asio::buffer(&c, 1), ec);
        return;
      }
      if (req.target() == "/ws") {
        std::string ans = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        asio::write(s, asio::buffer(ans), ec);
        if (buf.size()) asio::write(s, buf.data(), ec);
        char chunk[4096];
        for (;;) {
          auto n = s.read_some(asio::buffer(chunk), ec);
          if (ec) return;
          asio::write(s, asio::buffer(chunk, n), ec);
          if (ec) return;
        }
      }
      if (req.target() == "/gate") {
        std::string first = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n";
        asio::write(s, asio::buffer(first), ec);
        gate.get_future().wait();
        asio::write(s, asio::buffer(std::string("6\r\nsecond\r\n0\r\n\r\n")), ec);
        continue;
      }
      if (req.target() == "/stream") {
        std::string ans = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n";
        asio::write(s, asio::buffer(ans), ec);
        continue;
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set("X-Target", "yes");
      res.body() = head.str();
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::write(s, res, ec);
      if (req.target() == "/bye") s.close(ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string last_;
  std::vector<std::shared_ptr<tcp::socket>> open_;
  std::vector<std::thread> workers_;
};

struct Reply {
  int status = 0;
  http::fields headers;
  std::string body;
  std::string header(const std::string& name) const { return std::string(headers[name]); }
};

// One request over a fresh connection; extra is raw header lines.
inline Reply get(int port, const std::string& host, const std::string& target, const std::string& extra = "",
                 const std::string& method = "GET", const std::string& body = "") {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra;
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  asio::write(s, asio::buffer(req));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  if (method == "HEAD") p.skip(true);
  http::read(s, buf, p);
  Reply r;
  r.status = p.get().result_int();
  r.headers = p.get().base();
  r.body = p.get().body();
  return r;
}

// Paths of a daemon whose home is home.
inline config::Config daemonConfig(const std::string& home) {
  config::Config cfg;
  auto base = std::filesystem::path(home) / "data";
  cfg.dataDir = base.string();
  cfg.socketPath = (base / "daemon.sock").string();
  cfg.projectsDir = (base / "projects").string();
  cfg.configFile = (base / "config.yml").string();
  cfg.certsDir = (base / "certs").string();
  std::filesystem::create_directories(base / "inspector");
  return cfg;
}

// The daemon with certificates, stats, inspector and proxy; settings put
// both listeners on free loopback ports.
class ProxyDaemon {
 public:
  explicit ProxyDaemon(bool listenersOn = true, ProxyOptions opts = fastRetries(), int httpPort = 0,
                       const std::string& moreSettings = "") {
    cfg = daemonConfig(home.path());
    this->httpPort = httpPort ? httpPort : freePort();
    httpsPort = freePort();
    std::string on = listenersOn ? "true" : "false";
    std::ofstream(cfg.configFile) << "proxy_http:\n  enabled: " << on << "\n  port: " << this->httpPort
                                  << "\nproxy_https:\n  enabled: " << on << "\n  port: " << httpsPort << "\n"
                                  << moreSettings;

    certs = std::make_shared<certificates::CertificatesModule>();
    stats = std::make_shared<stats::StatsModule>();
    inspector = std::make_shared<inspector::InspectorModule>();
    if (opts.loops.empty()) opts.loops = loops.executors();
    proxy = std::make_shared<ProxyModule>(certs, inspector, stats, opts);
    rt.start();
    loops.start();
    auto version = std::make_shared<config::VersionInfo>("1.0.0", "standalone");
    daemon = std::make_shared<daemon::Daemon>(
        cfg, std::vector<std::shared_ptr<modules::Module>>{certs, stats, inspector, proxy},
        std::vector<std::shared_ptr<modules::Module>>{}, version, nullptr, Logger(log, {LogLevel::Info, false, false}),
        rt.executor(), daemon::DaemonOptions{.handleSignals = false});
    auto [ctx, c] = Context::withCancel(Context());
    cancel = c;
    done = asio::co_spawn(rt.executor(), daemon->run(ctx), asio::use_future);
    ::wendrift::inspector::testsupport::waitStarted(done, *log);
  }
  ~ProxyDaemon() { shutdown(); }

  void shutdown() {
    if (stoppedDaemon) return;
    stoppedDaemon = true;
    cancel();
    done.wait_for(std::chrono::seconds(10));
    rt.stop();
    loops.stop();
  }

  static ProxyOptions fastRetries() {
    ProxyOptions o;
    o.retryFirstDelay = std::chrono::milliseconds(20);
    o.retryMaxDelay = std::chrono::milliseconds(50);
    o.retryWindow = std::chrono::seconds(20);
    return o;
  }

  // Adds one service whose endpoints are given; the route table follows.
  void addService(const std::string& project, const std::string& target, std::vector<configstore::Endpoint> eps) {
    configstore::Service s;
    s.target = target;
    s.endpoints = std::move(eps);
    daemon->store()->addProject(project, project, "", {{"web", s}});
  }

  std::string rootPath() const { return cfg.certsDir + "/rootCA.pem"; }

  wendrift::testing::TempDir home;
  config::Config cfg;
  async::Runtime rt{2, 2};
  // Connections are served on these, as in the daemon: new ones go to the
  // first two in turn.
  async::EventLoops loops{3};
  int httpPort = 0, httpsPort = 0;
  std::shared_ptr<certificates::CertificatesModule> certs;
  std::shared_ptr<stats::StatsModule> stats;
  std::shared_ptr<inspector::InspectorModule> inspector;
  std::shared_ptr<ProxyModule> proxy;
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  std::shared_ptr<daemon::Daemon> daemon;
  CancelFunc cancel;
  std::future<void> done;
  bool stoppedDaemon = false;
};

inline configstore::Endpoint endpoint(std::string url, std::string scheme = "http") {
  configstore::Endpoint e;
  e.url = std::move(url);
  e.scheme = std::move(scheme);
  return e;
}

}  // namespace wendrift::modules::proxy::testsupport
