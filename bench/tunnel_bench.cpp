// The whole tunnel data path on loopback: visitors at the fake edge's HTTP
// port, QUIC or SSH over TLS to an in-process edge connection with the real
// forwarder (the daemon side), a local HTTP target. Next to it, the same
// traffic through OpenSSH's reverse tunnel (ssh -R through a loopback sshd)
// as the reference.
//
//   tunnel_bench [seconds per request run, default 4] [MiB of the large body, default 1024]
//                [idle WebSockets, default 1000] [carriers: quic, ssh or both, default both]
//                [count]
//
// With count, only the download runs, through our carriers, and under
// callgrind (--separate-threads=yes) the daemon side's data loop and the
// edge's thread each dump the counts of the download alone: instructions
// per MiB, which the machine's load does not move.
//
// Figures per path: small POSTs per second from 32 visitors, once keeping
// their connections alive (the edge opens one data stream per request on
// the same visitor connection) and once with a new connection per request;
// one large download (target to visitor) in rounds that take the paths in
// turn; the memory per idle WebSocket,
// the daemon side's RSS growth (ours) or the ssh client's (OpenSSH); and the
// scale row: CPU seconds per 1,000 keep-alive requests and RSS with 1, 100
// and 1,000 idle streams open, with the context switches per keep-alive
// request.
//
// The edge, the local target and all visitors run in a child process, so
// that the CPU and memory of the daemon side are measured on their own.

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/event_loops.hpp"
#include "base/heap.hpp"
#include "base/one_thread_loop.hpp"
#include "bus/bus.hpp"
#include "configstore/store.hpp"
#include "fakes/edge/fake_edge.hpp"
#include "fakes/edge/test_ca.hpp"
#include "fakes/targets/local_targets.hpp"
#include "modules/tunnel/connection/edge_connection.hpp"
#include "modules/tunnel/forwarder/forwarder.hpp"
#include "modules/tunnel/quic/dial.hpp"
#include "modules/tunnel/ssh/dial.hpp"
#include "openssh.hpp"
#include "support/raw_client.hpp"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace wendrift;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using tunnel::Task;

namespace {

// Each carrier's tunnel has a URL of its own, so that both can stay up
// while the downloads take turns.
std::string tunnelUrlOf(const std::string& carrier) { return carrier + ".edge.test"; }

// Where visitors go: a port and the Host header they name.
struct Entrance {
  std::uint16_t port = 0;
  std::string host;
};
constexpr int kVisitors = 32;
constexpr std::size_t kSmallBody = 64;

// ---- pipe lines between the two processes ----

void writeLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  for (std::size_t off = 0; off < text.size();) {
    auto n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// One line without its newline, or nullopt at the end or after the timeout.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Runs fn on one of ex's threads and waits for it: callgrind zeroes and
// dumps the counts of the thread that asks.
template <class Fn>
void onThreadOf(const asio::any_io_executor& ex, Fn fn) {
  std::promise<void> done;
  asio::post(ex, [&] {
    fn();
    done.set_value();
  });
  done.get_future().get();
}

// ---- load ----

struct Load {
  std::atomic<std::uint64_t> requests{0}, connections{0}, retries{0}, errors{0};
};

// True when the peer has closed the connection already.
bool peerClosed(tcp::socket& sock) {
  char c;
  return ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// One visitor: small POSTs one after another until `until`. With keepAlive
// a connection is reused while the server leaves it open; a reused one that
// turns out closed is retried on a new connection, as browsers do.
Task<void> visitor(Entrance at, bool keepAlive, Clock::time_point until, Load& load) {
  auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), at.port);
  const std::string request = "POST /echo HTTP/1.1\r\nHost: " + at.host +
                              "\r\nContent-Length: " + std::to_string(kSmallBody) + "\r\n\r\n" +
                              std::string(kSmallBody, 's');
  std::optional<tcp::socket> sock;
  beast::flat_buffer buf;
  bool reused = false;
  while (Clock::now() < until) {
    if (!sock) {
      sock.emplace(ex);
      auto [cec] = co_await sock->async_connect(ep, asio::as_tuple(asio::use_awaitable));
      if (cec) {
        ++load.errors;
        sock.reset();
        continue;
      }
      sock->set_option(tcp::no_delay(true));
      ++load.connections;
      reused = false;
      buf.clear();
    }
    auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    http::response<http::string_body> res;
    boost::system::error_code rec = wec;
    if (!wec) {
      auto [ec, n] = co_await http::async_read(*sock, buf, res, asio::as_tuple(asio::use_awaitable));
      rec = ec;
    }
    if (rec) {
      if (reused)
        ++load.retries;
      else
        ++load.errors;
      sock.reset();
      continue;
    }
    if (res.result() == http::status::ok && res.body().size() == kSmallBody)
      ++load.requests;
    else
      ++load.errors;
    reused = true;
    if (!keepAlive || !res.keep_alive() || peerClosed(*sock)) sock.reset();
  }
}

struct Rate {
  double perSecond = 0;
  std::uint64_t requests = 0, connections = 0, retries = 0, errors = 0;
};

Rate requestRate(asio::any_io_executor ex, const Entrance& at, bool keepAlive, std::chrono::seconds duration) {
  Load load;
  auto start = Clock::now();
  std::vector<std::future<void>> runs;
  for (int i = 0; i < kVisitors; ++i)
    runs.push_back(asio::co_spawn(ex, visitor(at, keepAlive, start + duration, load), asio::use_future));
  for (auto& r : runs) r.get();
  auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(load.requests) / seconds, load.requests, load.connections, load.retries, load.errors};
}

// ---- the child: edge, local target and the visitors ----

// Opens a WebSocket through port and checks one echo.
std::unique_ptr<websocket::stream<tcp::socket>> openWebSocket(asio::io_context& io, const Entrance& at) {
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
  boost::system::error_code ec;
  ws->next_layer().connect({asio::ip::address_v4::loopback(), at.port}, ec);
  if (!ec) ws->handshake(at.host, "/websocket", ec);
  if (!ec) ws->write(asio::buffer(std::string("hello")), ec);
  beast::flat_buffer echo;
  if (!ec) ws->read(echo, ec);
  if (ec || beast::buffers_to_string(echo.data()) != "hello") return nullptr;
  return ws;
}

// Commands: "ws <port> <host> <n>" opens n more WebSockets and answers "ok
// <opened>"; "close" closes them and answers "ok"; "load <port> <host>
// <keep-alive 0|1> <seconds>" runs the small POSTs and answers "ok <rate> <requests>
// <connections> <retries> <errors>"; "zero" and "dump <name>" zero and dump
// callgrind's counts of the edge's thread, answering "ok". The end of the
// pipe ends the child.
[[noreturn]] void runWorld(const fakes::TestCertificates& certs, int toParent, int fromParent) {
  // The edge stands in for sshd, a process of its own: it gets a thread of
  // its own too, so its work does not slow the target. One, as sshd has:
  // with two, most of its time went to waking the other for each piece.
  async::Runtime edgeRt(1);
  // Its one thread serialises its connections, as the daemon's loop does.
  async::markOneThread(edgeRt.io());
  edgeRt.start();
  auto edge = std::make_shared<fakes::FakeEdge>(edgeRt.executor(),
                                                fakes::FakeEdge::Options{certs.certFile(), certs.keyFile(), {}});
  edge->start();
  async::Runtime rt(2);
  rt.start();
  fakes::LocalHttpTarget target(rt.executor());
  target.setRecording(false);
  auto quicPort = edge->address().substr(edge->address().rfind(':') + 1);
  writeLine(toParent, quicPort + " " + std::to_string(edge->httpPort()) + " " + std::to_string(target.port()));

  async::Runtime visitors(2);
  visitors.start();
  asio::io_context io;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> open;
  for (;;) {
    auto line = readLine(fromParent, 24h);
    if (!line) break;
    std::istringstream in(*line);
    std::string cmd;
    in >> cmd;
    if (cmd == "ws") {
      Entrance at;
      unsigned n = 0;
      in >> at.port >> at.host >> n;
      std::size_t opened = 0;
      for (unsigned i = 0; i < n; ++i)
        if (auto ws = openWebSocket(io, at)) {
          open.push_back(std::move(ws));
          ++opened;
        }
      writeLine(toParent, "ok " + std::to_string(opened));
    } else if (cmd == "close") {
      for (auto& ws : open) {
        boost::system::error_code ignore;
        ws->next_layer().close(ignore);
      }
      open.clear();
      writeLine(toParent, "ok");
    } else if (cmd == "load") {
      Entrance at;
      unsigned keepAlive = 0, seconds = 0;
      in >> at.port >> at.host >> keepAlive >> seconds;
      auto r = requestRate(visitors.executor(), at, keepAlive != 0, std::chrono::seconds(seconds));
      std::ostringstream out;
      out << "ok " << r.perSecond << " " << r.requests << " " << r.connections << " " << r.retries << " " << r.errors;
      writeLine(toParent, out.str());
    } else if (cmd == "zero") {
      onThreadOf(edgeRt.executor(), [] { CALLGRIND_ZERO_STATS; });
      writeLine(toParent, "ok");
    } else if (cmd == "dump") {
      std::string name;
      in >> name;
      name = "edge-" + name;
      onThreadOf(edgeRt.executor(), [&] { CALLGRIND_DUMP_STATS_AT(name.c_str()); });
      writeLine(toParent, "ok");
    }
  }
  edge->stop();
  ::_exit(0);
}

// ---- the parent: the daemon side and the load ----

struct WorldPorts {
  std::uint16_t quic = 0, http = 0, target = 0;
};

class World {
 public:
  World(const fakes::TestCertificates& certs) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      runWorld(certs, up[1], down[0]);
    }
    ::close(up[1]);
    ::close(down[0]);
    in_ = up[0];
    out_ = down[1];
    auto line = readLine(in_, 30s);
    if (!line) throw std::runtime_error("the edge process did not start");
    unsigned q = 0, h = 0, t = 0;
    std::istringstream(*line) >> q >> h >> t;
    ports_ = {static_cast<std::uint16_t>(q), static_cast<std::uint16_t>(h), static_cast<std::uint16_t>(t)};
  }
  ~World() {
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(in_);
  }
  const WorldPorts& ports() const { return ports_; }
  // WebSockets opened through at, idle until closeWebSockets().
  std::size_t openWebSockets(const Entrance& at, std::size_t n) {
    writeLine(out_, "ws " + std::to_string(at.port) + " " + at.host + " " + std::to_string(n));
    auto line = readLine(in_, 120s);
    if (!line || !line->starts_with("ok ")) return 0;
    return std::stoul(line->substr(3));
  }
  void closeWebSockets() {
    writeLine(out_, "close");
    readLine(in_, 30s);
  }
  // A command answered by a bare "ok".
  void command(const std::string& line) {
    writeLine(out_, line);
    readLine(in_, 30s);
  }
  Rate requestRate(const Entrance& at, bool keepAlive, std::chrono::seconds duration) {
    writeLine(out_, "load " + std::to_string(at.port) + " " + at.host + " " + (keepAlive ? "1 " : "0 ") +
                        std::to_string(duration.count()));
    auto line = readLine(in_, duration + 120s);
    Rate r;
    if (!line || !line->starts_with("ok ")) return r;
    std::istringstream(line->substr(3)) >> r.perSecond >> r.requests >> r.connections >> r.retries >> r.errors;
    return r;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  WorldPorts ports_;
};

// The process behind /proc/<pid> ("self" for this one).
struct ProcFiles {
  std::string dir;
  std::uint64_t residentBytes() const {
    std::ifstream f(dir + "/statm");
    std::uint64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  // User and system CPU seconds so far.
  double cpuSeconds() const {
    std::ifstream f(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // After the name: state is field 3, utime 14 and stime 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // Context switches of all its threads so far: unlike CPU time, they
  // barely move with the machine's load.
  std::uint64_t switches() const {
    std::uint64_t sum = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
      std::ifstream f(task.path() / "status");
      for (std::string line; std::getline(f, line);)
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
          sum += std::stoull(line.substr(line.find(':') + 1));
    }
    return sum;
  }
};

enum class Carrier { Quic, Ssh };

const char* carrierName(Carrier c) { return c == Carrier::Quic ? "quic" : "ssh"; }

// Stands for blocked UDP: the edge connection falls back to SSH over TLS.
Task<std::shared_ptr<tunnel::Transport>> noQuic(const Context&, const std::string&, const std::string&, bool) {
  throw Error("QUIC is off in this run");
  co_return nullptr;
}

// The daemon side: a store holding the one endpoint, the forwarder and an
// edge connection over QUIC with the tunnel registered.
struct DaemonSide {
  DaemonSide(async::Runtime& rt, async::EventLoops& loops, const WorldPorts& ports, std::uint64_t maxStreams,
             Carrier carrier)
      : url(tunnelUrlOf(carrierName(carrier))) {
    auto dir = std::filesystem::path(home.path());
    std::filesystem::create_directories(dir / "projects");
    Logger log(makeFileSink(stderr), {LogLevel::Warn, false, false});
    store = std::make_shared<configstore::Store>((dir / "config.yml").string(), (dir / "projects").string(),
                                                 std::make_shared<bus::EventBus>(), log);
    store->load();
    const std::string local = "127.0.0.1:" + std::to_string(ports.target);
    configstore::Endpoint endpoint;
    endpoint.provider = "wendrift";
    endpoint.url = url;
    std::map<std::string, configstore::Service> services;
    services["web"] = configstore::Service{"Web", "http://" + local, {endpoint}};
    store->addProject("bench", "Bench", "", services);
    forwarder = std::make_shared<tunnel::forwarder::Forwarder>(store, nullptr, nullptr, log);

    tunnel::quic::QuicSettings settings;
    settings.maxIncomingStreams = maxStreams;
    tunnel::connection::EdgeConnection::Dialers dialers{
        [settings](const Context& ctx, const std::string& address, const std::string&, bool dev) {
          return tunnel::quic::dialQuicWith(ctx, address, dev, settings);
        },
        {}};
    if (carrier == Carrier::Ssh) dialers = {noQuic, tunnel::ssh::dialSsh};
    tunnel::EdgeServer edge;
    edge.host = "127.0.0.1";
    edge.port = std::to_string(ports.quic);
    // As the daemon does: the transport and its streams on one data loop.
    tunnel::connection::EdgeConnectionOptions options;
    options.dataLoop = [&loops] { return loops.executors().front(); };
    conn = std::make_shared<tunnel::connection::EdgeConnection>(rt.executor(), edge, "bench-key", "bench", false,
                                                                forwarder, dialers, log, nullptr, options);
    auto connected = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    conn->onStateChange = [connected, once](const auto&, const auto&, bool up, const auto&, const auto&, bool,
                                            const auto&, const auto&) {
      if (up && !once->exchange(true)) connected->set_value();
    };
    conn->onConnecting = [](const auto&, const auto&) {};
    conn->start();
    tunnel::connection::TunnelEntry entry;
    entry.ref = {"bench", "web", 0};
    entry.tunnelUrl = url;
    entry.otp = "otp";
    entry.localTarget = local;
    entry.protocol = "http";
    entry.targetUrl = "http://" + local;
    asio::co_spawn(rt.executor(), conn->registerTunnel("site", entry), asio::use_future).get();
    if (connected->get_future().wait_for(30s) != std::future_status::ready)
      throw std::runtime_error("the tunnel did not come up");
  }
  ~DaemonSide() { conn->stop(); }

  std::string url;
  testing::TempDir home;
  std::shared_ptr<configstore::Store> store;
  std::shared_ptr<tunnel::forwarder::Forwarder> forwarder;
  std::shared_ptr<tunnel::connection::EdgeConnection> conn;
};

// GET of `bytes` from the target; returns the body bytes that arrived.
Task<std::uint64_t> download(Entrance at, std::uint64_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), at.port);
  co_await sock.async_connect(ep, asio::use_awaitable);
  const std::string request = "GET /bytes/" + std::to_string(bytes) + " HTTP/1.1\r\nHost: " + at.host + "\r\n\r\n";
  co_await asio::async_write(sock, asio::buffer(request), asio::use_awaitable);
  std::string head;
  auto [hec, headEnd] = co_await asio::async_read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n",
                                                        asio::as_tuple(asio::use_awaitable));
  if (hec || !head.starts_with("HTTP/1.1 200")) co_return 0;
  std::uint64_t got = head.size() - headEnd;
  std::vector<char> buf(256 * 1024);
  while (got < bytes) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got += n;
    if (ec) break;
  }
  co_return got;
}

struct Throughput {
  std::uint64_t bytes = 0;
  double seconds = 0;
  double mibPerSecond() const { return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0; }
  Throughput& operator+=(const Throughput& o) {
    bytes += o.bytes;
    seconds += o.seconds;
    return *this;
  }
};

Throughput measureDownload(asio::any_io_executor ex, const Entrance& at, std::uint64_t bytes) {
  auto start = Clock::now();
  auto got = asio::co_spawn(ex, download(at, bytes), asio::use_future).get();
  return {got, std::chrono::duration<double>(Clock::now() - start).count()};
}

// RSS of the process behind proc as idle WebSockets through port add up;
// the first step opens none.
struct Memory {
  std::vector<std::pair<std::size_t, std::uint64_t>> steps;  // streams open, RSS
  double bytesPerStream() const {
    if (steps.size() < 2 || steps.back().first == 0) return 0;
    return (static_cast<double>(steps.back().second) - static_cast<double>(steps.front().second)) /
           static_cast<double>(steps.back().first);
  }
};

Memory memoryOfStreams(World& world, const Entrance& at, std::size_t n, const ProcFiles& proc) {
  world.openWebSockets(at, 1);  // first-use allocations are not the streams'
  world.closeWebSockets();
  std::this_thread::sleep_for(200ms);
  // Heap freed by an earlier path would otherwise hide this one's growth.
  ::malloc_trim(0);
  Memory m;
  m.steps.emplace_back(0, proc.residentBytes());
  std::size_t open = 0;
  for (std::size_t target : {std::min<std::size_t>(1, n), std::min<std::size_t>(100, n), n}) {
    if (target <= open) continue;
    open += world.openWebSockets(at, target - open);
    std::this_thread::sleep_for(200ms);
    m.steps.emplace_back(open, proc.residentBytes());
  }
  world.closeWebSockets();
  return m;
}

// Everything measured through one path.
struct PathFigures {
  Memory memory;
  Rate keepAlive, fresh;
  double cpuPer1000 = 0;  // CPU seconds of the measured process per 1,000 keep-alive requests
  double switchesPer = 0;  // the same process's context switches per keep-alive request
  Throughput download;  // over all rounds
};

// The machine's speed drifts over a run by more than the paths differ, so
// the downloads take turns: every round runs one through each path.
constexpr int kDownloadRounds = 3;

struct Plan {
  std::chrono::seconds duration;
  std::uint64_t bytes;
  std::size_t streams;
};

// All but the download. Memory first, while the heap has not yet grown for
// the load.
PathFigures measurePath(World& world, const Entrance& at, const ProcFiles& proc, const Plan& plan) {
  PathFigures f;
  f.memory = memoryOfStreams(world, at, plan.streams, proc);
  double cpu = proc.cpuSeconds();
  auto switches = proc.switches();
  f.keepAlive = world.requestRate(at, true, plan.duration);
  if (f.keepAlive.requests) {
    auto n = static_cast<double>(f.keepAlive.requests);
    f.cpuPer1000 = (proc.cpuSeconds() - cpu) * 1000 / n;
    f.switchesPer = static_cast<double>(proc.switches() - switches) / n;
  }
  f.fresh = world.requestRate(at, false, plan.duration);
  return f;
}

void printRate(const std::string& label, const Rate& r) {
  std::printf("%-48s %9.0f req/s  (%llu requests, %llu connections, %llu retried, %llu errors)\n", label.c_str(),
              r.perSecond, static_cast<unsigned long long>(r.requests), static_cast<unsigned long long>(r.connections),
              static_cast<unsigned long long>(r.retries), static_cast<unsigned long long>(r.errors));
}

void printFigures(const std::string& name, const std::string& memoryOf, const PathFigures& f) {
  printRate(name + ", " + std::to_string(kSmallBody) + "-byte POSTs, keep-alive client", f.keepAlive);
  printRate(name + ", " + std::to_string(kSmallBody) + "-byte POSTs, new connection each", f.fresh);
  std::printf("%-48s %9.0f bytes per stream  (%zu idle WebSockets, %s)\n", (name + ", memory").c_str(),
              f.memory.bytesPerStream(), f.memory.steps.empty() ? std::size_t{0} : f.memory.steps.back().first,
              memoryOf.c_str());
  std::string rss;
  for (const auto& [open, bytes] : f.memory.steps)
    rss += fmt::format("{}{:.1f} MiB with {}", rss.empty() ? "" : ", ", static_cast<double>(bytes) / (1 << 20), open);
  std::printf("%-48s %9.3f CPU s per 1,000 requests  (%.2f context switches a request; RSS %s open)\n",
              (name + ", scale").c_str(), f.cpuPer1000, f.switchesPer, rss.c_str());
}

void printDownload(const std::string& name, const Throughput& t) {
  std::printf("%-48s %9.1f MiB/s  (%.2f Gbit/s, %llu MiB arrived)\n", (name + ", download").c_str(),
              t.mibPerSecond(), t.mibPerSecond() * 1024 * 1024 * 8 / 1e9,
              static_cast<unsigned long long>(t.bytes >> 20));
}

// ours / reference, or 0 without a reference figure.
double ratio(double ours, double reference) { return reference > 0 ? ours / reference : 0.0; }

void printRatios(const std::string& name, const PathFigures& ours, const PathFigures& ssh) {
  std::printf(
      "ratio %s/openssh: requests %.2f (keep-alive client), %.2f (new connection each); download %.2f; "
      "memory per stream %.2f; CPU per request %.2f\n",
      name.c_str(), ratio(ours.keepAlive.perSecond, ssh.keepAlive.perSecond),
      ratio(ours.fresh.perSecond, ssh.fresh.perSecond), ratio(ours.download.mibPerSecond(), ssh.download.mibPerSecond()),
      ratio(ours.memory.bytesPerStream(), ssh.memory.bytesPerStream()), ratio(ours.cpuPer1000, ssh.cpuPer1000));
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4);
  const std::uint64_t bytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) * 1024 * 1024;
  const std::size_t streams = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
  const std::string only = argc > 4 ? argv[4] : "both";
  const bool count = argc > 5 && std::string(argv[5]) == "count";
  std::signal(SIGPIPE, SIG_IGN);
  keepRequestBuffersInTheHeap();  // as the daemon does
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rows show as they are measured, also into a file
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  fakes::TestCertificates certs;
  World world(certs);  // forks before any thread exists
  const auto ports = world.ports();
  ::setenv(tunnel::quic::kCaFileEnv, certs.caFile().c_str(), 1);
  // The loop outlives the runtime: the edge connections the runtime's tasks
  // hold let go of their streams on the loop.
  async::EventLoops daemonLoops(1);
  async::Runtime daemonRt(2);
  daemonRt.start();
  daemonLoops.start();
  async::Runtime clientRt(2);
  clientRt.start();
  auto clients = clientRt.executor();
  const Plan plan{duration, bytes, streams};
  const ProcFiles self{"/proc/self"};

  // Ours first, then the reference; every daemon side stays up to the end.
  struct Path {
    std::string name;  // "quic", "ssh" or "openssh"
    Entrance at;
    PathFigures figures;
  };
  std::vector<Path> paths;
  std::vector<std::unique_ptr<DaemonSide>> daemons;
  for (Carrier carrier : {Carrier::Quic, Carrier::Ssh}) {
    if (only != "both" && only != carrierName(carrier)) continue;
    // 100 streams may be open at once on an edge's QUIC connection; the idle
    // WebSockets need more.
    daemons.push_back(std::make_unique<DaemonSide>(daemonRt, daemonLoops, ports, streams + 64, carrier));
    const Entrance at{ports.http, daemons.back()->url};
    std::string name = std::string("ours (") + carrierName(carrier) + ")";
    if (count) {
      const std::string dump = std::string(carrierName(carrier)) + "-download";
      const std::string daemonDump = "daemon-" + dump;
      const auto loop = daemonLoops.executors().front();
      world.command("zero");
      onThreadOf(loop, [] { CALLGRIND_ZERO_STATS; });
      auto d = measureDownload(clients, at, plan.bytes);
      onThreadOf(loop, [&] { CALLGRIND_DUMP_STATS_AT(daemonDump.c_str()); });
      world.command("dump " + dump);
      std::printf("%-48s %9.1f MiB/s  (%llu MiB arrived; counted as %s)\n", (name + ", download").c_str(),
                  d.mibPerSecond(), static_cast<unsigned long long>(d.bytes >> 20), dump.c_str());
      continue;
    }
    std::printf("tunnel data path: visitor -> fake edge HTTP -> %s -> edge connection + forwarder -> local target\n",
                carrierName(carrier));
    Path path{carrierName(carrier), at, measurePath(world, at, self, plan)};
    printFigures(name, "daemon side RSS", path.figures);
    paths.push_back(std::move(path));
  }

  if (count) {
    daemons.clear();
    clientRt.stop();
    async::stopTogether(daemonRt, daemonLoops, 5s);  // as the daemon stops
    return 0;
  }
  testing::TempDir sshDir;
  auto forward = bench::startOpenSsh(sshDir, bench::Forwarding::Remote, ports.target);
  const std::size_t ourPaths = paths.size();
  if (!forward.why.empty()) {
    std::printf("openssh reference skipped: %s\n", forward.why.c_str());
  } else {
    std::printf("reference: visitor -> sshd -> ssh -R (%s) -> local target\n", bench::kSshCipher);
    const ProcFiles client{"/proc/" + std::to_string(forward.ssh->pid())};
    const Entrance at{forward.port, "localhost"};
    Path path{"openssh", at, measurePath(world, at, client, plan)};
    printFigures("openssh", "ssh client RSS", path.figures);
    paths.push_back(std::move(path));
  }

  std::printf("downloads: %d rounds, each through every path in turn\n", kDownloadRounds);
  for (int round = 0; round < kDownloadRounds; ++round)
    for (auto& path : paths) path.figures.download += measureDownload(clients, path.at, plan.bytes);
  for (const auto& path : paths)
    printDownload(path.name == "openssh" ? path.name : "ours (" + path.name + ")", path.figures.download);
  if (paths.size() > ourPaths)
    for (std::size_t i = 0; i < ourPaths; ++i) printRatios(paths[i].name, paths[i].figures, paths.back().figures);
  daemons.clear();
  forward.ssh.reset();
  forward.sshd.reset();
  clientRt.stop();
  std::this_thread::sleep_for(50ms);
  async::stopTogether(daemonRt, daemonLoops, 5s);  // as the daemon stops
  return 0;
}
