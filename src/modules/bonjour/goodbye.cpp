/*
 * Withdraws published addresses by multicasting their records with a TTL of 0, which tells
 * listeners to drop them. The message is built and encoded before a socket is opened, and a
 * failure during preparation is logged and ends the coroutine. The same bytes then go out twice on
 * the usable interfaces, with a short pause between.
 */
#include "modules/bonjour/goodbye.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modules/bonjour/mdns_socket.hpp"

namespace wendrift::modules::bonjour {

namespace asio = boost::asio;

namespace {
constexpr auto kRepeatAfter = std::chrono::milliseconds(250);
}

std::optional<Message> goodbyeMessage(const std::vector<GoodbyeRecord>& records) {
  Message m;
  m.flags = kFlagsAuthoritativeResponse;
  for (const auto& r : records) {
    auto owner = DnsName::parse(r.domain + ".");
    for (const auto& a : r.ips) {
      if (auto v4 = asIPv4(a))
        m.answers.push_back(addressRecord(owner, v4->to_bytes(), 0, false));
      else
        m.answers.push_back(addressRecord(owner, a.to_v6().to_bytes(), 0, false));
    }
  }
  // Without addresses there is nothing to withdraw, and the sender stops before it opens a socket.
  if (m.answers.empty()) return std::nullopt;
  return m;
}

// The arguments are taken by value because they must live in the coroutine frame across the wait.
asio::awaitable<void> sendGoodbyeRecords(std::vector<GoodbyeRecord> records, Logger log, InterfaceLister list) {
  auto msg = goodbyeMessage(records);
  if (!msg) co_return;
  std::vector<std::uint8_t> wire;
  try {
    wire = encodeMessage(*msg);
  } catch (const std::exception& e) {
    log.warn("goodbye pack error", {{"error", e.what()}});
    co_return;
  }
  std::vector<NetInterface> ifaces;
  try {
    ifaces = list();
  } catch (const std::exception& e) {
    log.warn("goodbye list interfaces error", {{"error", e.what()}});
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::ip::udp::socket> sock;
  try {
    sock.emplace(openMdnsSocket(ex, false));
  } catch (const std::exception& e) {
    log.warn("goodbye listen error", {{"error", e.what()}});
    co_return;
  }
  auto pass = [&] {
    for (const auto& i : ifaces) {
      if (!i.up || !i.multicast) continue;
      boost::system::error_code ec;
      // An interface that cannot be selected is skipped; sending anyway could use the one chosen
      // before it.
      if (!setOutgoingInterface(*sock, i.index, ec)) continue;
      sock->send_to(asio::buffer(wire), mdnsEndpointV4(), 0, ec);
    }
  };
  pass();
  asio::steady_timer t(ex, kRepeatAfter);
  co_await t.async_wait(asio::use_awaitable);
  // UDP may lose the first packet, so the message is repeated.
  pass();
  boost::system::error_code ignored;
  sock->close(ignored);
}

}  // namespace wendrift::modules::bonjour
