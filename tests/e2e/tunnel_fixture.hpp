#pragma once
// The real daemon with the fake backend and the fake edge: the backend names
// the fake edge, the daemon registers its enabled tunnel endpoints there, and
// visitors at the edge's public HTTP port reach a local target.

#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "fakes/edge/fake_edge.hpp"
#include "fakes/edge/test_ca.hpp"
#include "fakes/targets/local_targets.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::e2e {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using fakes::Answer;
using fakes::FakeBackend;
using fakes::FakeEdge;
using fakes::RecordedRequest;
using testing::eventually;
using testing::Process;
using testing::RawClient;

constexpr const char* kAccountKey = "acct-e2e-key";
// Generous: the daemon tries QUIC for 5 s before SSH, and CI may have two cores.
constexpr auto kSlow = 60s;

// Collects the daemon's notifications on a connection of its own.
class Notifications {
 public:
  explicit Notifications(const std::string& socket) : client_(socket), reader_([this] { read(); }) {}
  ~Notifications() {
    done_ = true;
    reader_.join();
  }
  bool connected() const { return client_.connected(); }
  // The params of every notification of this method so far.
  std::vector<bj::object> of(const std::string& method) const {
    std::lock_guard lk(mu_);
    std::vector<bj::object> out;
    for (auto& [m, params] : seen_)
      if (m == method) out.push_back(params);
    return out;
  }

 private:
  void read() {
    while (!done_) {
      auto line = client_.readLine(100ms);
      if (!line) continue;
      boost::system::error_code ec;
      auto v = bj::parse(*line, ec);
      if (ec || !v.is_object() || !v.as_object().contains("method")) continue;
      auto& o = v.as_object();
      bj::object params;
      if (auto* p = o.if_contains("params"); p && p->is_object()) params = p->as_object();
      std::lock_guard lk(mu_);
      seen_.emplace_back(std::string(o.at("method").as_string()), std::move(params));
    }
  }

  RawClient client_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, bj::object>> seen_;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

class TunnelE2E : public ::testing::Test {
 protected:
  TunnelE2E() : rt_(2) {}

  void SetUp() override {
    fs::create_directories(projects);
    rt_.start();
    edge_ = startEdge(0);
    target_ = std::make_unique<fakes::LocalHttpTarget>(rt_.executor());

    // One trust file for the backend's HTTPS and the edge's TLS.
    {
      std::ofstream ca(home.file("ca.pem"));
      for (const auto& f : {backend_.caFile(), certs_.caFile()}) ca << std::ifstream(f).rdbuf();
    }
    // The local proxy stays off the machine's standard ports.
    std::ofstream(data + "/config.yml") << "account-key: " << kAccountKey << "\nproxy_http:\n  port: " << proxyHttpPort
                                        << "\nproxy_https:\n  port: " << proxyHttpsPort << "\n";
    backend_.on("POST", "/api/v1/tunnel", [this](const RecordedRequest& r) { return registration(r); });

    env = {{"HOME", home.path()},
           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.file("no-bus")},
           {"WENDRIFT_BACKEND_URL", backend_.baseURL()},
           {"WENDRIFT_EDGE_PORT", std::to_string(edge_->port())},
           {"WENDRIFT_CA_FILE", home.file("ca.pem")},
           {"HTTPS_PROXY", ""},
           {"https_proxy", ""},
           {"HTTP_PROXY", ""},
           {"http_proxy", ""},
           {"ALL_PROXY", ""},
           {"all_proxy", ""}};
    daemon_ = std::make_unique<Process>(std::vector<std::string>{WENDRIFT_BIN, "start", "-v", "--accept-terms"}, env, home.path());
    ASSERT_TRUE(eventually([&] { return RawClient(socket).connected(); }, 30s)) << daemon_->err();
    events_ = std::make_unique<Notifications>(socket);
    rpc_ = std::make_unique<RawClient>(socket);
    ASSERT_TRUE(events_->connected() && rpc_->connected());
  }

  void TearDown() override {
    rpc_.reset();
    events_.reset();
    if (daemon_ && !daemon_->wait(0ms)) {
      daemon_->signal(SIGTERM);
      if (!daemon_->wait(20s)) daemon_->signal(SIGKILL), daemon_->wait();
    }
    if (HasFailure() && daemon_) std::cerr << "daemon log (tail):\n" << tail(daemon_->err()) << "\n";
    edge_->stop();
    // Let the closes run before the threads stop.
    std::this_thread::sleep_for(50ms);
    rt_.stop();
  }

  std::shared_ptr<FakeEdge> startEdge(std::uint16_t port) {
    auto e = std::make_shared<FakeEdge>(rt_.executor(),
                                        FakeEdge::Options{certs_.certFile(), certs_.keyFile(), {}, port});
    e->start();
    return e;
  }

  // The fake backend's POST /api/v1/tunnel: the URL asked for, or one made
  // from the subdomain hint; always on the fake edge.
  Answer registration(const RecordedRequest& r) {
    if (refuseRegistrations_) return Answer::json(403, R"({"code":100,"message":"Tunnel limit reached"})");
    boost::system::error_code ec;
    auto body = bj::parse(r.body, ec);
    std::string url, hint;
    if (!ec && body.is_object()) {
      if (auto* u = body.as_object().if_contains("tunnel_url"); u && u->is_string()) url = u->as_string();
      if (auto* h = body.as_object().if_contains("subdomain_hint"); h && h->is_string()) hint = h->as_string();
    }
    if (url.empty()) url = (hint.empty() ? "tunnel" : hint) + ".wendrift.test";
    bj::object answer{{"tunnel_url", url},
                      {"otp", "otp-" + std::to_string(++registrations_)},
                      {"edge_server", bj::object{{"id", "edge-1"}, {"hostname", "127.0.0.1"}, {"region", "loopback"}}}};
    return Answer::json(201, bj::serialize(answer));
  }

  static std::string tail(const std::string& s, std::size_t n = 6000) {
    return s.size() <= n ? s : s.substr(s.size() - n);
  }

  // The result of one call, or the string "error: <message>".
  bj::value call(const std::string& method, const bj::value& params = nullptr) { return callOn(*rpc_, method, params); }
  bj::value callOn(RawClient& client, const std::string& method, const bj::value& params = nullptr) {
    bj::object req{{"jsonrpc", "2.0"}, {"id", ++callId_}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    client.sendLine(bj::serialize(req));
    for (;;) {
      auto line = client.readLine(30s);
      if (!line) return bj::value("<no answer>");
      auto v = bj::parse(*line);
      auto& o = v.as_object();
      if (!o.contains("id")) continue;  // a notification
      if (auto* e = o.if_contains("error")) return bj::value("error: " + std::string(e->at("message").as_string()));
      return o["result"];
    }
  }

  // A project with one service on the local target and one tunnel endpoint
  // (url empty: the backend names it).
  void addProject(const std::string& id, const std::string& name, const std::string& url = "") {
    bj::object endpoint{{"provider", "wendrift"}};
    if (!url.empty()) endpoint["url"] = url;
    bj::object service{{"target", "http://127.0.0.1:" + std::to_string(target_->port())},
                       {"endpoints", bj::array{endpoint}}};
    bj::object project{{"name", name}, {"services", bj::object{{"web", service}}}};
    auto r = call("projects.add", bj::object{{"id", id}, {"project", project}});
    ASSERT_EQ(bj::serialize(r), R"({"status":"ok"})");
  }

  bj::object status(const std::string& projectId) {
    auto r = call("tunnel.status", bj::object{{"project_id", projectId}, {"service_id", "web"}, {"endpoint_idx", 0}});
    return r.is_object() ? r.as_object() : bj::object{{"status", r}};
  }
  // Polls tunnel.status until the endpoint has this status.
  bool reaches(const std::string& projectId, const std::string& want, std::chrono::milliseconds limit = kSlow) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto st = status(projectId)["status"];
      if (st == want.c_str()) return true;
      // A failed call (an error string) will not get better by waiting.
      if (st.is_string() && st.as_string().starts_with("error: ")) return false;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // A visitor at the edge's public HTTP port; the whole answer.
  std::string visit(const std::string& host, const std::string& path = "/hello", const std::string& extra = "") {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), edge_->httpPort()}, ec);
    if (ec) return "connect: " + ec.message();
    timeval tv{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra + "\r\n";
    asio::write(s, asio::buffer(req), ec);
    std::string answer;
    asio::read(s, asio::dynamic_buffer(answer), ec);
    return answer;
  }

  std::set<std::string> deletedUrls() const {
    std::set<std::string> out;
    for (auto& r : backend_.requests("DELETE", "/api/v1/tunnel"))
      out.insert(std::string(bj::parse(r.body).at("tunnel_url").as_string()));
    return out;
  }

  std::size_t edgeConnects() const {
    std::size_t n = 0;
    for (auto& e : edge_->received()) n += e.type == "connect";
    return n;
  }

  std::size_t registrationsAsked() const { return backend_.requests("POST", "/api/v1/tunnel").size(); }

  bool sawConnected(const std::string& projectId) const {
    for (auto& n : events_->of("tunnel.state-changed")) {
      // Only lookups that never insert: an insert would move `state`.
      const auto* id = n.if_contains("project_id");
      const auto* state = n.if_contains("state");
      if (id && *id == projectId.c_str() && state && state->is_object() &&
          state->as_object().contains("status") && state->as_object().at("status") == "connected")
        return true;
    }
    return false;
  }

  testing::TempDir home;
  std::string data = home.file(".wendrift");
  std::string projects = data + "/projects";
  std::string socket = data + "/daemon.sock";
  std::map<std::string, std::string> env;
  const int proxyHttpPort = testing::unusedLoopbackPort();
  const int proxyHttpsPort = testing::unusedLoopbackPort();

  // Before the backend, whose thread reads them.
  std::atomic<bool> refuseRegistrations_{false};
  std::atomic<int> registrations_{0};
  FakeBackend backend_;
  fakes::TestCertificates certs_;
  async::Runtime rt_;
  std::shared_ptr<FakeEdge> edge_;
  std::unique_ptr<fakes::LocalHttpTarget> target_;
  std::unique_ptr<Process> daemon_;
  std::unique_ptr<Notifications> events_;
  std::unique_ptr<RawClient> rpc_;
  int callId_ = 0;
};

}  // namespace wendrift::e2e
