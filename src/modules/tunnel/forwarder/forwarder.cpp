/*
 * Takes the data streams of a tunnel and connects each to its local target. The frame header at
 * the start of a stream names the tunnel URL, which picks the target. The store is then asked for
 * the endpoint's current settings, and the stream goes on as raw TCP or as HTTP. TCP connections
 * are also counted per tunnel URL, under a mutex because streams and readers of the counts share
 * the map.
 */
#include "modules/tunnel/forwarder/forwarder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/strings.hpp"
#include "configstore/store.hpp"
#include "modules/tunnel/backoff/local_target.hpp"
#include "forwarding/splice.hpp"
#include "modules/tunnel/forwarder/visitor_stream.hpp"
#include "modules/tunnel/wire/frame_header.hpp"

namespace wendrift::tunnel::forwarder {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {
// A raw TCP tunnel's target that does not answer by then is given up.
constexpr auto kTcpDialTimeout = 5s;
}  // namespace

Forwarder::Forwarder(std::shared_ptr<const configstore::Store> store,
                     std::shared_ptr<inspector::InspectorModule> inspector,
                     std::shared_ptr<modules::stats::StatsModule> stats, Logger log, PoolOptions pool)
    : store_(std::move(store)),
      insp_(std::move(inspector)),
      stats_(std::move(stats)),
      log_(std::move(log)),
      pool_(pool) {}

// Tries the stored reference first, then the tunnel URL, then the key, which is skipped when it is
// only the URL in lower case. An empty result makes forward keep the target that came with the
// tunnel.
std::optional<configstore::EndpointConfig> Forwarder::resolveEndpoint(const TunnelTarget& t) const {
  if (!store_) return std::nullopt;
  if (auto byRef = endpointAtRef(t)) return byRef;
  if (auto byUrl = store_->resolveByEndpointURL(t.tunnelUrl)) return byUrl;
  if (!t.key.empty() && t.key != toLower(t.tunnelUrl)) return store_->resolveByEndpointURL(t.key);
  return std::nullopt;
}

std::optional<configstore::EndpointConfig> Forwarder::endpointAtRef(const TunnelTarget& t) const {
  if (t.ref.projectId.empty()) return std::nullopt;
  std::shared_ptr<const configstore::Service> service;
  try {
    service = store_->getService(t.ref.projectId, t.ref.serviceId);
  } catch (const Error&) {
    // A project or service that is gone is no failure here: the caller goes on to look up by URL.
    return std::nullopt;
  }
  if (t.ref.index < 0 || static_cast<std::size_t>(t.ref.index) >= service->endpoints.size()) return std::nullopt;
  const auto& e = service->endpoints[static_cast<std::size_t>(t.ref.index)];
  // Indexes shift when an earlier endpoint goes: another endpoint's
  // credentials must never serve this tunnel.
  if (!equalFold(e.url, t.tunnelUrl) && !(!t.key.empty() && equalFold(e.url, t.key))) return std::nullopt;
  // An endpoint that does not say whether to inspect is inspected.
  return configstore::EndpointConfig{t.ref.projectId, t.ref.serviceId,          t.ref.index,
                                     service->target, e.headers,                e.basicAuth,
                                     configstore::isProxied(e, service->target), e.inspect.value_or(true)};
}

Task<void> Forwarder::forward(std::shared_ptr<Stream> stream, TunnelTargets targets, Logger log) {
  // Keeps the forwarder alive while this coroutine is suspended, even if its owner lets go of it.
  auto self = shared_from_this();
  std::string url;
  std::optional<std::string> headerError;
  try {
    url = co_await wire::readFrameHeader(stream);
  } catch (const std::exception& e) {
    headerError = e.what();
  }
  if (headerError) {
    log.debug("failed to read frame header", {{"error", *headerError}});
    stream->close();
    co_return;
  }
  auto it = targets.find(url);
  if (it == targets.end()) {
    log.warn("unknown tunnel URL in data stream", {{"tunnel_url", url}});
    stream->close();
    co_return;
  }
  // A copy, so the changes below touch this stream only. Since the settings are read for each
  // stream, a new local target applies from the next stream on, without a new tunnel.
  TunnelTarget target = it->second;
  auto endpoint = resolveEndpoint(target);
  if (endpoint) {
    target.localAddr = parseLocalTarget(endpoint->target);
    target.targetUrl = endpoint->target;
    target.ref = EndpointRef{endpoint->projectId, endpoint->serviceId, endpoint->endpointIdx};
  }
  // Built per stream, so its strings are made only when someone reads them.
  if (log.enabled(LogLevel::Debug))
    log.debug("forwarding data stream", {{"tunnel_url", target.tunnelUrl},
                                         {"target", target.localAddr},
                                         {"protocol", target.protocol},
                                         {"stream_id", stream->streamId()}});
  // An error ends this stream alone and is only logged, so the close below is reached either way.
  try {
    if (target.protocol == "tcp")
      co_await forwardTcp(stream, target, log);
    else
      co_await forwardHttp(stream, target, std::move(endpoint), log);
  } catch (const std::exception& e) {
    log.debug("data stream ended", {{"error", e.what()}});
  }
  stream->close();
}

// Makes the counters on first use. The caller keeps a shared pointer and can count without the
// lock once it has it.
std::shared_ptr<Forwarder::TcpCounters> Forwarder::tcpCounters(const std::string& url) {
  std::lock_guard lk(mu_);
  auto& c = tcp_[url];
  if (!c) c = std::make_shared<TcpCounters>();
  return c;
}

std::map<std::string, Forwarder::TcpCounts> Forwarder::tcpConnStats() const {
  std::lock_guard lk(mu_);
  std::map<std::string, TcpCounts> out;
  // The two values are read one after the other, so a connection that opens in between may show in
  // total but not in open.
  for (const auto& [url, c] : tcp_) out[url] = TcpCounts{c->open.load(), c->total.load()};
  return out;
}

namespace {

// Splits at the last colon, as an IPv6 host has colons of its own: "[::1]:8080" gives "::1" and
// "8080", with the brackets taken off. Without a colon the port is empty.
std::pair<std::string, std::string> splitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {addr, ""};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, addr.substr(colon + 1)};
}

}  // namespace

Task<void> Forwarder::forwardTcp(std::shared_ptr<Stream> stream, TunnelTarget target, Logger log) {
  auto [host, port] = splitHostPort(target.localAddr);
  forwarding::Dialed dialled;
  std::optional<std::string> failure;
  forwarding::TargetAddress addr{false, host, port};
  try {
    auto op = forwarding::dial(addr, nullptr);
    dialled = co_await async::withTimeout(kTcpDialTimeout, std::move(op));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Dialling can fail in two ways: by an exception, such as the one for the time limit, or by a
  // failure in the result. Both end up in one text, and conn is used only when there is neither.
  if (!failure && dialled.failure) failure = dialled.failure->ec.message();
  if (failure) {
    log.debug("failed to dial target", {{"target", target.localAddr}, {"error", *failure}});
    co_return;
  }
  // Counted only after the target has answered, so failed dials do not show in the totals.
  auto counters = tcpCounters(target.tunnelUrl);
  counters->open.fetch_add(1);
  counters->total.fetch_add(1);
  forwarding::SpliceOptions opts;
  // When one side has finished sending, the other direction stays open, so a target can still
  // answer a client that has already closed its sending side.
  opts.halfClose = true;
  VisitorStream visitor(stream);
  co_await forwarding::splice(visitor, *dialled.conn, std::move(opts));
  counters->open.fetch_sub(1);
}

}  // namespace wendrift::tunnel::forwarder
