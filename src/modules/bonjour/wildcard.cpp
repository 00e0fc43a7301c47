/*
 * Answers multicast DNS address questions for names below configured groups, with one fixed IPv4
 * and IPv6 address for the lot. update replaces the table of groups, exceptions and addresses;
 * start opens and joins the socket and spawns readLoop, which decodes each datagram, asks
 * answersFor for the messages and sends them to the group one by one. Two locks split the state:
 * mu_ covers the table, so it can change while the loop answers, and lifecycle_ covers the socket,
 * cancel function and running flag. stop cancels, closes the socket and waits for the loop to end.
 */
#include "modules/bonjour/wildcard.hpp"

#include <array>

#include <boost/asio/this_coro.hpp>

#include "base/spawn.hpp"
#include "modules/bonjour/mdns_socket.hpp"

namespace wendrift::modules::bonjour {

namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {
constexpr std::uint32_t kWildcardTTL = 5;

// The size test must come first: for a shorter s the subtraction would wrap around and substr
// would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

// Lower-cases ASCII letters only and leaves other bytes alone, so "API.Shop.Local." becomes
// "api.shop.local", the form in which the table's names are compared.
std::string normalizeName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The exact set is looked up first, so it wins over any group. The dot put before the group forces
// a label boundary: "a.shop.local" ends with ".shop.local", while "xshop.local" and "shop.local"
// itself do not. With overlapping groups the earlier entry is returned, not the longer one. The
// pointer leads into the table, so use it only while the table cannot be replaced.
const WildcardEntry* WildcardTable::match(const std::string& normalized) const {
  if (exactSet.count(normalized)) return nullptr;
  for (const auto& e : wildcards)
    if (endsWith(normalized, "." + e.domainGroup)) return &e;
  return nullptr;
}

Message buildWildcardResponse(const DnsName& name, std::uint16_t type, const std::optional<ip::address_v4>& ipv4,
                              const std::optional<ip::address_v6>& ipv6) {
  Message m;
  m.flags = kFlagsAuthoritativeResponse;
  bool wantA = type == rrtype::kA || type == rrtype::kANY;
  bool wantAAAA = type == rrtype::kAAAA || type == rrtype::kANY;
  // For ANY both tests can pass, giving the A record first and then the AAAA record; an address
  // that is not set is left out.
  if (wantA && ipv4) m.answers.push_back(addressRecord(name, ipv4->to_bytes(), kWildcardTTL, false));
  if (wantAAAA && ipv6) m.answers.push_back(addressRecord(name, ipv6->to_bytes(), kWildcardTTL, false));
  return m;
}

WildcardResponder::WildcardResponder(asio::any_io_executor ex, Logger log, InterfaceLister list)
    : ex_(std::move(ex)), log_(std::move(log)), list_(std::move(list)) {}

void WildcardResponder::update(std::vector<WildcardEntry> entries, std::set<std::string> exactSet,
                               std::optional<ip::address_v4> ipv4, std::optional<ip::address_v6> ipv6) {
  // Logged before the lock is taken and before the entries are moved from.
  for (const auto& e : entries) log_.info("wildcard entry registered", {{"pattern", "*." + e.domainGroup}});
  std::unique_lock lock(mu_);
  // All four parts are replaced under one exclusive lock, so a reader holding the shared lock
  // never sees new groups beside old addresses.
  table_ = {std::move(entries), std::move(exactSet), ipv4, ipv6};
}

bool WildcardResponder::running() const {
  std::lock_guard lock(lifecycle_);
  return running_;
}

void WildcardResponder::start(const Context& ctx) {
  std::lock_guard lock(lifecycle_);
  if (running_) return;
  auto sock = std::make_shared<ip::udp::socket>(openMdnsSocket(ex_, false));
  std::vector<NetInterface> ifaces;
  // A lister that throws counts as an empty list and ends in the "No multicast interfaces" error
  // below.
  try {
    ifaces = list_();
  } catch (const std::exception&) {
  }
  int joined = 0;
  for (const auto& i : ifaces) {
    if (!i.up || !i.multicast || !hasIPv4(i)) continue;
    boost::system::error_code ec;
    if (joinGroup(*sock, i.index, ec))
      ++joined;
    else
      log_.debug("wildcard join group failed", {{"iface", i.name}, {"error", ec.message()}});
  }
  // One joined interface is enough. With none, the socket is closed and the members are still
  // untouched, so running() stays false and start can be tried again.
  if (joined == 0) {
    boost::system::error_code ignored;
    sock->close(ignored);
    throw Error("No multicast interfaces available");
  }
  conn_ = sock;
  stopped_ = std::make_shared<async::WaitGroup>();
  // Counted before the task is spawned, so a stop that comes before the loop's first step still
  // waits for it.
  stopped_->add();
  running_ = true;
  log_.info("wildcard responder started",
            {{"addr", sock->local_endpoint().address().to_string() + ":" + std::to_string(kMdnsPort)},
             {"interfaces", joined}});
  auto [child, cancel] = Context::withCancel(ctx);
  cancel_ = cancel;
  async::spawn(ex_, "wildcard responder", readLoop(child, sock, stopped_), log_);
}

asio::awaitable<void> WildcardResponder::stop() {
  std::shared_ptr<async::WaitGroup> stopped;
  {
    std::lock_guard lock(lifecycle_);
    if (!running_) co_return;
    // Cancelled before closing: the close ends the pending receive with an error, and readLoop
    // must then find the context done to leave instead of retrying.
    cancel_();
    boost::system::error_code ignored;
    conn_->close(ignored);
    conn_.reset();
    stopped = stopped_;
  }
  // Waited for without the lock, as a mutex must not be held across a suspension. running_ stays
  // true meanwhile, so a start in this window does nothing.
  co_await stopped->wait();
  {
    std::lock_guard lock(lifecycle_);
    running_ = false;
  }
  log_.info("wildcard responder stopped");
}

std::vector<Message> WildcardResponder::answersFor(const Message& query) const {
  std::vector<Message> out;
  // The bound counts questions looked at, not answers: 16 TXT questions followed by one for an A
  // record yield nothing.
  std::size_t n = std::min(query.questions.size(), kMaxQuestionsAnswered);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& q = query.questions[i];
    if (q.type != rrtype::kA && q.type != rrtype::kAAAA && q.type != rrtype::kANY) continue;
    auto normalized = normalizeName(q.name.text());
    {
      std::shared_lock lock(mu_);
      if (!table_.match(normalized)) continue;
    }
    Message m;
    {
      std::shared_lock lock(mu_);
      // Built with the name as asked, not the normalised one, so the asker gets its own spelling
      // back.
      m = buildWildcardResponse(q.name, q.type, table_.ipv4, table_.ipv6);
    }
    // Reached for an AAAA question when only an IPv4 address is set; silence is the answer then.
    if (m.answers.empty()) continue;
    log_.debug("wildcard responding", {{"name", normalized}, {"answers", m.answers.size()}});
    out.push_back(std::move(m));
  }
  return out;
}

// Failures to encode or send are logged and not thrown, so one bad answer does not end the read
// loop.
void WildcardResponder::sendResponse(const Message& m, ip::udp::socket& sock) {
  std::vector<std::uint8_t> wire;
  try {
    wire = encodeMessage(m);
  } catch (const std::exception& e) {
    log_.warn("wildcard response pack error", {{"error", e.what()}});
    return;
  }
  boost::system::error_code ec;
  sock.send_to(asio::buffer(wire), mdnsEndpointV4(), 0, ec);
  if (ec) log_.debug("wildcard response send error", {{"error", ec.message()}});
}

// The loop holds its own references to the socket and the wait group, so stop can reset conn_
// while a receive is still being unwound.
asio::awaitable<void> WildcardResponder::readLoop(Context ctx, std::shared_ptr<ip::udp::socket> sock,
                                                  std::shared_ptr<async::WaitGroup> stopped) {
  std::vector<std::uint8_t> buf(65536);
  while (!ctx.done()) {
    Datagram d;
    std::optional<std::string> failure;
    try {
      d = co_await receiveFrom(*sock, buf);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      // Only a cancelled context or a closed socket ends the loop; other receive errors are logged
      // and reading goes on.
      if (ctx.done() || !sock->is_open()) break;
      log_.debug("wildcard read error", {{"error", *failure}});
      continue;
    }
    auto msg = decodeMessage(std::span(buf.data(), d.size));
    // Responses are skipped too: answers go to the group this socket has joined, so without the
    // test they could be taken for queries.
    if (!msg || msg->isResponse()) continue;
    for (const auto& answer : answersFor(*msg)) sendResponse(answer, *sock);
  }
  stopped->done();
}

}  // namespace wendrift::modules::bonjour
