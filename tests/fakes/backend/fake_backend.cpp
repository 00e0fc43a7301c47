/*
 * Runs an HTTPS server on a background thread and answers each request from a table of handlers
 * that tests can replace while it runs. The constructor makes the certificate, fills the table
 * with defaults, binds a port and starts the thread; the destructor stops and joins it. Each
 * accepted connection gets a coroutine that reads a request, records it, asks Impl::answer for a
 * reply and then sends, delays, cuts or withholds it. The test thread and the server thread share
 * the table and the records, guarded by one mutex.
 */
#include "fakes/backend/fake_backend.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "fakes/backend/test_ca.hpp"
#include "fakes/backend/unpack_archive.hpp"

namespace wendrift::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::string_view kUploadPrefix = "/upload/";

// A default answer. The body has three cases: text is sent as JSON, "" gives a bare status without
// Content-Type, and nullptr marks the route whose answer is built per request.
struct Route {
  const char* method;
  const char* path;
  unsigned status;
  const char* body;
};

// Every route the client knows, with a plain success answer.
constexpr Route kRoutes[] = {
    {"POST", "/api/v1/tunnel", 201, R"({"tunnel_url":"t1.wendrift.test","otp":"otp-1"})"},
    {"DELETE", "/api/v1/tunnel", 204, ""},
    {"GET", "/api/v1/edge-servers", 200, R"({"edge_servers":[]})"},
    {"POST", "/api/v1/snapshot", 200, nullptr},  // answers with a fresh upload URL
    {"POST", "/api/v1/snapshot/commit", 200, R"({"ok":true,"captured_at":"2026-01-02T03:04:05Z"})"},
    {"DELETE", "/api/v1/snapshot", 204, ""},
    {"GET", "/api/v1/snapshot/status", 200, R"({"tunnel_urls":[]})"},
    {"GET", "/api/v1/policies", 200, R"({"policies":[]})"},
    {"POST", "/api/v1/policy", 201, R"({"policy_id":"pol-1","name":"team","version":"1","who":"anyone"})"},
    {"PATCH", "/api/v1/policy", 200, R"({"version":"2","who":"anyone"})"},
    {"DELETE", "/api/v1/policy", 204, ""},
    {"PUT", "/api/v1/tunnel-policy", 200, R"({"version":"1","who":"anyone"})"},
    {"DELETE", "/api/v1/tunnel-policy", 204, ""},
    {"GET", "/api/v1/tunnel-policy/status", 200, R"({"attachments":[]})"},
    {"POST", "/api/v1/policy/rotate-link", 200, R"({"link_token":"lt-2","version":"2"})"},
    {"GET", "/api/v1/comments/status", 200, R"({"urls":[]})"},
    {"GET", "/api/v1/comments", 200, R"({"comments":[]})"},
    {"POST", "/api/v1/comments", 201, R"({"id":"c-2"})"},
    {"PATCH", "/api/v1/comment", 200, R"({"id":"c-1"})"},
    {"DELETE", "/api/v1/comment", 204, ""},
    {"POST", "/api/v1/comments/owner-token", 200, R"({"token":"owner-1","expires_in":3600})"},
    {"POST", "/api/v1/comments/mark-read", 200, R"({"marked":1})"},
    {"POST", "/api/v1/snapshot/comments", 200, R"({"state":"open"})"},
    {"GET", "/api/v1/comments/prefs", 200, R"({"digest_cadence":"daily"})"},
    {"POST", "/api/v1/comments/prefs", 200, R"({"digest_cadence":"daily"})"},
    {"PUT", "/upload", 200, ""},
};

// Builds the table key, such as "GET /api/v1/comments". Lookup is exact and case-sensitive, and
// the path must come without its query.
std::string routeKey(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  auto want = lower(name);
  for (auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return {};
}

// Tells an absent header from an empty one, which header() can't.
bool RecordedRequest::hasHeader(std::string_view name) const {
  auto want = lower(name);
  for (auto& [k, v] : headers)
    if (lower(k) == want) return true;
  return false;
}

Answer Answer::json(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

Answer Answer::hanging() {
  Answer a;
  a.hang = true;
  return a;
}

Answer Answer::dropped() {
  Answer a;
  a.dropBeforeAnswer = true;
  return a;
}

Answer Answer::droppedMidBody(unsigned status, std::string body) {
  Answer a(status, std::move(body));
  a.dropMidBody = true;
  return a;
}

Answer Answer::stalledMidBody(unsigned status, std::string body) {
  Answer a(status, std::move(body));
  a.stallMidBody = true;
  return a;
}

// Appends without looking for duplicates. The session later applies the list with set(), so the
// last value of a name wins: adding Content-Type to a json() answer overrides application/json.
Answer& Answer::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Answer& Answer::after(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

// State shared by the test thread and the server thread. mu guards the fields declared below it;
// dir, caFile and port are written before the thread starts and only read afterwards. io must stay
// above acceptor, which is built from it.
struct FakeBackend::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::filesystem::path dir;
  std::string caFile;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::map<std::string, Handler> routes;
  std::vector<RecordedRequest> recorded;
  std::set<std::string> uploadTokens;
  std::vector<std::string> uploads;
  std::vector<std::optional<std::map<std::string, std::string>>> uploadedSites;
  std::size_t connections = 0;
  std::uint64_t nextToken = 1;

  // Takes mu itself, and the mutex isn't recursive, so callers must not hold it. The first call
  // gives a URL ending in /upload/tok1.
  std::string issueUploadURL() {
    std::lock_guard lock(mu);
    std::string token = "tok" + std::to_string(nextToken++);
    uploadTokens.insert(token);
    return "https://127.0.0.1:" + std::to_string(port) + std::string(kUploadPrefix) + token;
  }

  // This path has no entry in kRoutes, so a usage event gets 404 until a test scripts an answer.
  static constexpr std::string_view kAnalyticsPath = "/api/v1/analytics/capture";

  // Applies the key rules first and looks up the route last, so a scripted handler never sees a
  // request that broke them. An unknown path under /api/v1/ without a Bearer key therefore gets
  // 401, not 404.
  Answer answer(const RecordedRequest& req) {
    std::string key = routeKey(req.method, req.path);
    if (req.method == "PUT" && req.path.rfind(kUploadPrefix, 0) == 0) {
      std::string token = req.path.substr(kUploadPrefix.size());
      {
        std::lock_guard lock(mu);
        // erase both checks and spends the token in one step. It comes before the header checks,
        // so a PUT refused with 400 or 415 has used up its URL and a retry gets 403.
        if (!uploadTokens.erase(token)) return Answer::json(403, R"({"message":"unknown or used upload token"})");
      }
      if (req.hasHeader("Authorization")) return Answer::json(400, R"({"message":"account key sent to upload"})");
      if (req.header("Content-Type") != "application/gzip")
        return Answer::json(415, R"({"message":"expected application/gzip"})");
      std::optional<std::map<std::string, std::string>> site;
      // An archive that won't unpack is not refused: site stays empty and is stored all the same,
      // so uploads and uploadedSites keep matching indexes.
      try {
        site = unpackSnapshotArchive(req.body);
      } catch (const std::exception&) {
      }
      {
        std::lock_guard lock(mu);
        uploads.push_back(req.body);
        uploadedSites.push_back(std::move(site));
      }
      // All one-time URLs share the route "PUT /upload", so a test can script the reply without
      // knowing the token. The handler still receives the real path.
      key = routeKey("PUT", "/upload");
    } else if (req.path == kAnalyticsPath) {
      // Usage events identify the client by the ingestion key only.
      if (req.hasHeader("Authorization")) return Answer::json(400, R"({"message":"account key sent with a usage event"})");
    } else if (req.path.rfind("/api/v1/", 0) == 0 && req.header("Authorization").rfind("Bearer ", 0) != 0) {
      return Answer::json(401, R"({"message":"missing account key"})");
    }
    // The handler is copied under the lock but called after its release. It may then call back
    // into the fake, as the snapshot route does through issueUploadURL, without deadlocking.
    Handler h;
    {
      std::lock_guard lock(mu);
      if (auto it = routes.find(key); it != routes.end()) h = it->second;
    }
    if (!h) return Answer::json(404, R"({"message":"not found"})");
    return h(req);
  }

  // Serves one connection until it fails, closes or is cut. as_tuple turns errors into values, so
  // a client that goes away ends the coroutine quietly instead of throwing.
  asio::awaitable<void> session(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    // The buffer outlives the loop's passes because a read may already have taken in bytes of the
    // next request. The parser, in contrast, handles one message only and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Beast's default limit for request bodies is 1 MiB, too small for large uploads; this
      // raises it to 256 MiB.
      parser.body_limit(256 * 1024 * 1024);
      auto [rec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      auto& msg = parser.get();
      RecordedRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      auto q = req.target.find('?');
      // Without a '?', q is npos and substr returns the whole target. "/a?b=1" gives path "/a" and
      // query "b=1".
      req.path = req.target.substr(0, q);
      req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
      for (auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      {
        // Recorded before the answer is worked out, so refused, dropped and hanging requests show
        // up in requests() too.
        std::lock_guard lock(mu);
        recorded.push_back(req);
      }
      // Runs on the only server thread, so a handler that blocks holds up every connection.
      // Answer::after waits on a timer instead and leaves the others running.
      Answer a = answer(req);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      if (a.hang) {
        // A timer set to the largest time point doesn't fire, so the coroutine stays suspended
        // with the socket open and the client sees silence rather than a close.
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (a.delay.count() > 0) {
        timer.expires_after(a.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (a.dropBeforeAnswer) {
        // Closes the TCP socket beneath the TLS layer, so the client gets no TLS close notice.
        beast::get_lowest_layer(stream).close();
        co_return;
      }
      // The head is written by hand because the announced length must disagree with what is sent:
      // for body "abcdef" it says Content-Length 6 and sends "abc". Scripted headers are left out
      // here.
      if (a.dropMidBody || a.stallMidBody) {
        std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                           std::to_string(a.body.size()) + "\r\n\r\n" + a.body.substr(0, a.body.size() / 2);
        co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        if (a.stallMidBody) {
          timer.expires_at(asio::steady_timer::time_point::max());
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        beast::get_lowest_layer(stream).close();
        co_return;
      }
      // 11 is Beast's notation for HTTP/1.1.
      http::response<http::string_body> resp(static_cast<http::status>(a.status), 11);
      for (auto& [k, v] : a.headers) resp.set(k, v);
      resp.body() = a.body;
      resp.keep_alive(msg.keep_alive());
      // Derives Content-Length from the body, so it must come after the body is set.
      resp.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, resp, asio::as_tuple(asio::use_awaitable));
      if (wec || !resp.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        // Counted before the TLS handshake, so a client that rejects the certificate still adds a
        // connection.
        std::lock_guard lock(mu);
        ++connections;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

FakeBackend::FakeBackend(std::vector<std::string> extraNames) : impl_(std::make_shared<Impl>()) {
  auto& d = *impl_;
  std::vector<std::string> names{"127.0.0.1", "localhost"};
  names.insert(names.end(), extraNames.begin(), extraNames.end());
  TestCA ca = TestCA::generate(names);
  d.tls.use_certificate_chain(asio::buffer(ca.certPEM));
  d.tls.use_private_key(asio::buffer(ca.keyPEM), ssl::context::pem);

  // mkdtemp writes the final name into its argument, so this must be a writable array, not a
  // pointer to a literal.
  char tmpl[] = "/tmp/wendrift-fake-backend-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("fake backend: mkdtemp failed");
  d.dir = tmpl;
  d.caFile = (d.dir / "ca.pem").string();
  std::ofstream(d.caFile) << ca.caPEM;

  for (auto& r : kRoutes) {
    if (r.body) {
      on(r.method, r.path, r.body[0] ? Answer::json(r.status, r.body) : Answer{r.status});
    } else {
      // The handler is stored inside Impl itself. A shared_ptr here would make a cycle that keeps
      // Impl alive forever, hence the weak one.
      std::weak_ptr<Impl> weak = impl_;
      on(r.method, r.path, [weak](const RecordedRequest&) {
        auto impl = weak.lock();
        std::string url = impl ? impl->issueUploadURL() : "";
        return Answer::json(200, R"({"version":"v1","upload_url":")" + url + R"(","expires_in":600})");
      });
    }
  }

  // Port 0 lets the system pick a free port, so parallel tests don't collide. The real number is
  // known only after bind, where it is read back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  d.acceptor.open(ep.protocol());
  d.acceptor.set_option(tcp::acceptor::reuse_address(true));
  d.acceptor.bind(ep);
  d.acceptor.listen();
  d.port = d.acceptor.local_endpoint().port();
  // The accept loop must be queued before the thread starts, since io.run() returns at once when
  // it has no work. The socket already listens, so clients can connect as soon as the constructor
  // returns.
  asio::co_spawn(d.io, d.acceptLoop(), asio::detached);
  d.thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Stopping io abandons suspended sessions, including hanging ones, so the join doesn't wait for
// them. The join must come before impl_ is released, because the thread holds only a raw pointer
// to it.
FakeBackend::~FakeBackend() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  std::filesystem::remove_all(impl_->dir, ec);
}

std::uint16_t FakeBackend::port() const { return impl_->port; }
std::string FakeBackend::baseURL() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
const std::string& FakeBackend::caFile() const { return impl_->caFile; }

// The answer is copied into the handler, so the route repeats it for every request until it is
// replaced.
void FakeBackend::on(std::string method, std::string path, Answer answer) {
  on(std::move(method), std::move(path), [answer](const RecordedRequest&) { return answer; });
}

void FakeBackend::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[routeKey(method, path)] = std::move(handler);
}

// Returns a copy made under the lock, so the caller can walk it while the server goes on
// recording.
std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeBackend::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (auto& r : impl_->recorded)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeBackend::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::string FakeBackend::issueUploadURL() { return impl_->issueUploadURL(); }

std::vector<std::string> FakeBackend::uploads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->uploads;
}

std::vector<std::optional<std::map<std::string, std::string>>> FakeBackend::uploadedSites() const {
  std::lock_guard lock(impl_->mu);
  return impl_->uploadedSites;
}

}  // namespace wendrift::fakes
