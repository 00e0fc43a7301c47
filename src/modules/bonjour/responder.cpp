/*
 * Runs multicast DNS service discovery for the added services over one socket per IP family. run
 * joins the group on the current interfaces, starts a readLoop per socket, probes, announces and
 * rescans the interfaces until its context ends, then sends goodbyes and closes the sockets, which
 * stops the read loops. handle works alongside: before announced_ is set it looks only at
 * responses and may raise conflict_, afterwards it answers only queries. Nothing here takes a
 * lock, so the executor must not run these coroutines in parallel.
 */
#include "modules/bonjour/responder.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/spawn.hpp"
#include "modules/bonjour/mdns_socket.hpp"

namespace wendrift::modules::bonjour {

namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {
constexpr int kProbes = 3;
constexpr int kAnnouncements = 2;
constexpr int kMaxRenames = 10;
}  // namespace

std::shared_ptr<Responder> Responder::create(asio::any_io_executor ex, Logger log, InterfaceLister list,
                                             ResponderTiming timing) {
  auto r = std::make_shared<Responder>(ex, std::move(log), std::move(list), timing);
  std::string failures;
  // One family may fail, for example on a host without IPv6; the messages are collected and thrown
  // only when neither socket opens.
  for (bool v6 : {false, true}) {
    try {
      r->sockets_.push_back(std::make_shared<Socket>(Socket{openMdnsSocket(ex, v6), v6, {}}));
    } catch (const std::exception& e) {
      failures += (failures.empty() ? "" : "; ") + std::string(v6 ? "IPv6: " : "IPv4: ") + e.what();
    }
  }
  if (r->sockets_.empty()) throw errorf("no multicast DNS socket could be opened ({})", failures);
  return r;
}

Responder::Responder(asio::any_io_executor ex, Logger log, InterfaceLister list, ResponderTiming timing)
    : ex_(std::move(ex)), log_(std::move(log)), list_(std::move(list)), timing_(timing) {}

void Responder::add(ServiceDescription d) { services_.emplace_back(std::move(d)); }

std::vector<unsigned> Responder::followInterfaces() {
  std::vector<NetInterface> ifaces;
  try {
    ifaces = list_();
  } catch (const std::exception&) {
    return {};
  }
  // Cleared only after a successful listing, so a failed one keeps the previous links and
  // memberships.
  links_.clear();
  std::vector<unsigned> fresh;
  for (const auto& i : ifaces) {
    if (!i.up || !i.multicast || i.loopback) continue;
    links_.push_back({i.index, i.addresses});
    for (auto& s : sockets_) {
      bool wanted = s->v6 ? std::any_of(i.addresses.begin(), i.addresses.end(),
                                        [](const auto& a) { return !asIPv4(a); })
                          : hasIPv4(i);
      if (!wanted || s->joined.count(i.index)) continue;
      boost::system::error_code ec;
      // Only a successful join is recorded, so a refused one is tried again at the next rescan.
      if (joinGroup(s->sock, i.index, ec)) {
        s->joined.insert(i.index);
        if (std::find(fresh.begin(), fresh.end(), i.index) == fresh.end()) fresh.push_back(i.index);
      }
    }
  }
  // An interface that went away leaves its membership with it.
  for (auto& s : sockets_)
    std::erase_if(s->joined, [&](unsigned idx) {
      return std::none_of(links_.begin(), links_.end(), [&](const Link& l) { return l.index == idx; });
    });
  return fresh;
}

std::vector<ip::address> Responder::addressesOf(unsigned ifindex) const {
  for (const auto& l : links_)
    if (l.index == ifindex) return l.addresses;
  return {};
}

std::vector<ip::address> Responder::allAddresses() const {
  std::vector<ip::address> out;
  for (const auto& l : links_) out.insert(out.end(), l.addresses.begin(), l.addresses.end());
  return out;
}

void Responder::multicast(const std::function<Message(const std::vector<ip::address>&)>& build,
                          const std::vector<unsigned>& only) {
  for (auto& s : sockets_) {
    ip::udp::endpoint group = s->v6 ? ip::udp::endpoint(mdnsGroupV6(), kMdnsPort) : mdnsEndpointV4();
    for (unsigned idx : s->joined) {
      if (!only.empty() && std::find(only.begin(), only.end(), idx) == only.end()) continue;
      std::vector<std::uint8_t> wire;
      try {
        // Built anew for each interface so that the message can carry that interface's own
        // addresses.
        wire = encodeMessage(build(addressesOf(idx)));
      } catch (const std::exception& e) {
        log_.debug("mdns message not encoded", {{"error", e.what()}});
        return;
      }
      boost::system::error_code ec;
      sendVia(s->sock, wire, group, idx, ec);
      if (ec) log_.debug("mdns send failed", {{"error", ec.message()}});
    }
  }
}

asio::awaitable<void> Responder::probeAndAnnounce(Context ctx) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  co_await async::sleep(ctx, std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(rng)));
  for (int attempt = 1;; ++attempt) {
    conflict_ = false;
    // handle sets conflict_ while the sleep below is suspended, which ends the round before the
    // remaining probes go out.
    for (int i = 0; i < kProbes && !conflict_; ++i) {
      for (const auto& svc : services_) multicast([&](const auto& addrs) { return svc.probe(addrs); });
      co_await async::sleep(ctx, timing_.probeInterval);
    }
    // Round 1 renames to number 2, round 10 to number 11; round 11 is the last, whatever its
    // outcome.
    if (!conflict_ || attempt > kMaxRenames) break;
    // conflict_ does not tell which service clashed, so all are renamed and probed again.
    for (auto& svc : services_) {
      svc.rename(attempt + 1);
      log_.info("mdns name in use, renamed", {{"host", svc.hostName().text()}, {"instance", svc.instanceName().text()}});
    }
  }
  // Set before the first announcement goes out: from here on queries are answered and responses no
  // longer cause a rename.
  announced_ = true;
  for (int i = 0; i < kAnnouncements; ++i) {
    for (const auto& svc : services_) multicast([&](const auto& addrs) { return svc.announcement(addrs); });
    if (i + 1 < kAnnouncements) co_await async::sleep(ctx, timing_.announceInterval);
  }
}

asio::awaitable<void> Responder::run(Context ctx) {
  auto self = shared_from_this();
  followInterfaces();
  for (auto& s : sockets_) async::spawn(ex_, "mdns read", readLoop(s), log_);
  try {
    co_await probeAndAnnounce(ctx);
    while (!ctx.done()) {
      co_await async::sleep(ctx, timing_.interfaceRescan);
      auto fresh = followInterfaces();
      // multicast takes an empty list to mean all joined interfaces, so without this check each
      // rescan would announce everywhere.
      if (!fresh.empty())
        for (const auto& svc : services_) multicast([&](const auto& addrs) { return svc.announcement(addrs); }, fresh);
    }
  } catch (const std::exception&) {
    // If the context has ended, control falls through to the goodbyes; any other error closes the
    // sockets and goes to the caller.
    if (!ctx.done()) {
      boost::system::error_code ignored;
      for (auto& s : sockets_) s->sock.close(ignored);
      throw;
    }
  }
  // Goodbyes need open sockets, so they go out before the close; names that were not announced
  // need no withdrawal.
  if (announced_)
    for (const auto& svc : services_) multicast([&](const auto&) { return svc.goodbye(); });
  for (auto& s : sockets_) {
    boost::system::error_code ignored;
    s->sock.close(ignored);
  }
  ctx.throwIfDone();
}

asio::awaitable<void> Responder::readLoop(std::shared_ptr<Socket> s) {
  // self and the shared Socket keep both objects alive for the loop, which may outlast run.
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(9000);
  while (s->sock.is_open()) {
    Datagram d;
    bool failed = false;
    try {
      d = co_await receiveFrom(s->sock, buf);
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) {
      // Closing the socket makes the pending read throw, which ends the loop; an error on an open
      // socket just leads to another read.
      if (!s->sock.is_open()) break;
      continue;
    }
    handle(*s, buf.data(), d.size, d.from, d.ifindex);
  }
}

void Responder::handle(Socket& s, const std::uint8_t* data, std::size_t size, const ip::udp::endpoint& from,
                       unsigned ifindex) {
  auto msg = decodeMessage(std::span(data, size));
  if (!msg) return;
  if (msg->isResponse()) {
    if (announced_) return;
    // The addresses of all links count as ours, so our own record for another interface is no
    // conflict.
    auto own = allAddresses();
    for (const auto& svc : services_)
      if (svc.conflictsWith(*msg, own)) conflict_ = true;
    return;
  }
  if (!announced_) return;
  // The socket is bound to the wildcard address, so datagrams can arrive through interfaces it has
  // not joined.
  if (!s.joined.count(ifindex)) return;
  for (const auto& svc : services_) {
    auto reply = svc.answer(*msg, from.port(), addressesOf(ifindex));
    if (!reply) continue;
    std::vector<std::uint8_t> wire;
    try {
      wire = encodeMessage(reply->message);
    } catch (const std::exception&) {
      continue;
    }
    ip::udp::endpoint to = reply->unicast ? from
                                          : (s.v6 ? ip::udp::endpoint(mdnsGroupV6(), kMdnsPort) : mdnsEndpointV4());
    boost::system::error_code ec;
    sendVia(s.sock, wire, to, ifindex, ec);
    if (ec) log_.debug("mdns answer not sent", {{"error", ec.message()}});
  }
}

}  // namespace wendrift::modules::bonjour
