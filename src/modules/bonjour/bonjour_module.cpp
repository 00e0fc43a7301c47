/*
 * Turns the endpoints of the config store into mDNS announcements and keeps the two in step. Once
 * init() has made the strand, start() subscribes to config, suspend and resume events, spawns the
 * address monitor and runs a first reconcile() pass, which withdraws what is gone or changed,
 * publishes what is missing and then refreshes the wildcard responder. Address changes and publish
 * or unpublish calls work on the same published_ map. Coroutines hold opMu_ while they change that
 * map, and take mu_ inside it for short reads and writes, never across a co_await.
 */
#include "modules/bonjour/bonjour_module.hpp"

#include <netdb.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/spawn.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "configstore/store.hpp"

namespace wendrift::modules::bonjour {

namespace asio = boost::asio;
namespace ip = asio::ip;
namespace bj = boost::json;
namespace cs = wendrift::configstore;

namespace {

// Gives the IPv4 and IPv6 addresses of host without duplicates, in the resolver's order; a failed
// look-up gives an empty list. It blocks, so it must stay off the strand.
std::vector<ip::address> resolveBlocking(const std::string& host) {
  addrinfo hints{};
  // With the socket type fixed, getaddrinfo does not repeat an address for stream, datagram and
  // raw sockets. The family stays at zero, AF_UNSPEC, so both families come back.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<ip::address> out;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    boost::system::error_code ec;
    char text[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, text, sizeof text);
    else if (p->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    auto a = ip::make_address(text, ec);
    if (!ec && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

// IPv4 comes before IPv6, and a text that is empty or does not parse is skipped, so the list holds
// from zero to two addresses.
std::vector<ip::address> hostAddressList(const HostAddresses& h) {
  std::vector<ip::address> out;
  boost::system::error_code ec;
  for (const auto* t : {&h.ipv4, &h.ipv6}) {
    if (t->empty()) continue;
    auto a = ip::make_address(*t, ec);
    if (!ec) out.push_back(a);
  }
  return out;
}

std::string joinAddresses(const std::vector<ip::address>& ips) {
  std::string out;
  for (const auto& a : ips) out += (out.empty() ? "" : ",") + a.to_string();
  return out;
}

// Shared through a shared_ptr by the resolver thread and the waiting coroutine, since either may
// outlast the other. mu guards done and addrs; the timer is both the deadline and the wake-up
// signal.
struct Lookup {
  explicit Lookup(asio::any_io_executor ex) : timer(std::move(ex)) {}
  std::mutex mu;
  bool done = false;
  std::vector<ip::address> addrs;
  asio::steady_timer timer;
};

// getaddrinfo cannot be cancelled: it runs on a thread of its own, and a
// late result is dropped.
void startLookup(std::shared_ptr<Lookup> st, std::string host) {
  std::thread([st, host] {
    auto addrs = resolveBlocking(host);
    {
      // The result is stored before the cancel is posted, so a coroutine woken by that cancel
      // finds done set.
      std::lock_guard lock(st->mu);
      st->addrs = std::move(addrs);
      st->done = true;
    }
    // A steady_timer must not be used from two threads at once, so the cancel goes through its
    // executor. lookUp() runs on that same strand, hence the cancel cannot run before lookUp() has
    // suspended in async_wait, and the wake-up is not lost.
    asio::post(st->timer.get_executor(), [st] { st->timer.cancel(); });
  }).detach();
}

}  // namespace

BonjourModule::BonjourModule(BonjourOptions opts) : opts_(std::move(opts)) {}

Task<void> BonjourModule::init(const Context&, const Deps& deps) {
  store_ = deps.store;
  bus_ = deps.bus;
  notify_ = deps.notify;
  log_ = deps.log.with("module", "bonjour");
  auto base = co_await asio::this_coro::executor;
  // Handlers on the strand never overlap, even if several threads run the io_context. stop() also
  // reads a set ex_ as the sign that there is something to shut down.
  ex_ = asio::make_strand(base);
}

Task<void> BonjourModule::start(const Context& parent) {
  auto [ctx, cancel] = Context::withCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  auto ips = hostAddresses(opts_.interfaces);
  {
    // ips_ has to be filled before the first pass, which announces these addresses for endpoints
    // without a target host.
    std::lock_guard lock(mu_);
    ips_ = ips;
  }
  log_.info("local IPs detected", {{"ipv4", ips.ipv4}, {"ipv6", ips.ipv6}});
  wildcard_ = std::make_shared<WildcardResponder>(ex_, log_, opts_.interfaces);

  std::weak_ptr<BonjourModule> weak = weak_from_this();
  // The callback only spawns the handler on the strand, so publishing an event does not wait for
  // network work. It holds a weak pointer: an event that arrives after the module is gone does
  // nothing.
  auto on = [this, weak](const char* topic, Task<void> (BonjourModule::*fn)(), const char* task) {
    unsub_.push_back(bus_->subscribe(topic, [weak, fn, task](const bus::Event&) {
      if (auto self = weak.lock()) async::spawn(self->ex_, task, ((*self).*fn)(), self->log_);
    }));
  };
  on(bus::topics::kConfigChanged, &BonjourModule::reconcile, "bonjour reconcile");
  on(bus::topics::kSystemSuspend, &BonjourModule::handleSuspend, "bonjour suspend");
  on(bus::topics::kSystemResume, &BonjourModule::handleResume, "bonjour resume");
  async::spawn(ex_, "bonjour address monitor", ipMonitor(ctx_), log_);
  // Awaited, so that start() returns with the first publishing attempts made and their states
  // stored. The subscriptions come earlier, so a config change during this pass starts another
  // one.
  co_await onStrand(reconcile());
}

// The caller is suspended until the work ends and receives its result or its exception, then
// carries on under its own executor rather than the strand.
template <class T>
Task<T> BonjourModule::onStrand(Task<T> work) {
  return asio::co_spawn(ex_, std::move(work), asio::use_awaitable);
}

// Unsubscribing comes first so that new events do not spawn more passes while shutdown() runs.
Task<void> BonjourModule::stop(const Context&) {
  for (auto& u : unsub_) u();
  unsub_.clear();
  if (ex_) co_await onStrand(shutdown());
}

Task<void> BonjourModule::shutdown() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    // Set before the wildcard responder is stopped: a pass that reaches wildcardPhase() after that
    // sees the flag and stops the responder again instead of starting it.
    paused_ = true;
  }
  co_await stopWildcard();
  cancel_();
  {
    auto guard = co_await opMu_.lock();
    // Set under opMu_, so a pass still queued for that lock returns as soon as it gets it and does
    // not publish into the emptied map.
    stopped_ = true;
    co_await withdrawAll();
  }
  // Waits until the spawned responders have reported their end through runResponder().
  co_await wg_->wait();
  log_.info("bonjour stopped");
}

// Needs opMu_ held. The swap empties the map for readers at once, the goodbyes of all names go out
// in one call, and the responders are cancelled after that.
Task<void> BonjourModule::withdrawAll() {
  std::vector<GoodbyeRecord> goodbyes;
  std::map<std::string, Published> all;
  {
    std::lock_guard lock(mu_);
    all.swap(published_);
  }
  for (const auto& [key, p] : all)
    if (!p.ips.empty()) goodbyes.push_back({p.domain, p.ips});
  co_await sendGoodbyeRecords(goodbyes, log_, opts_.interfaces);
  for (auto& [key, p] : all) p.cancel();
}

// Needs opMu_ held; an unknown key is ignored. The entry is copied because sending suspends and
// mu_ cannot be held meanwhile. It leaves the map last, so bonjour.find lists the key until the
// goodbye has been sent.
Task<void> BonjourModule::withdraw(std::string key) {
  Published p;
  {
    std::lock_guard lock(mu_);
    auto it = published_.find(key);
    if (it == published_.end()) co_return;
    p = it->second;
  }
  if (!p.ips.empty()) {
    std::vector<GoodbyeRecord> goodbye{{p.domain, p.ips}};
    co_await sendGoodbyeRecords(std::move(goodbye), log_, opts_.interfaces);
  }
  p.cancel();
  std::lock_guard lock(mu_);
  published_.erase(key);
}

Task<std::vector<ip::address>> BonjourModule::lookUp(std::string host) {
  boost::system::error_code ec;
  auto literal = ip::make_address(host, ec);
  if (!ec) {
    std::vector<ip::address> one{literal};
    co_return one;
  }
  auto st = std::make_shared<Lookup>(ex_);
  st->timer.expires_after(opts_.lookupDeadline);
  startLookup(st, host);
  // The wait ends with an abort error when the answer cancels it and with success at the deadline;
  // as_tuple returns either as a value instead of throwing. What decides is done: a resolver
  // failure also sets it, with an empty list, and so is not logged as a time-out.
  co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(st->mu);
  if (!st->done) log_.debug("target host look-up timed out", {{"host", host}});
  std::vector<ip::address> found;
  if (st->done) found = st->addrs;
  co_return found;
}

// Hosts are resolved one after another, so three that never answer take about 6 s with the default
// deadline of 2000 ms. Callers therefore do this before they take opMu_. A key whose service is
// missing, whose index is out of range or whose plan has no target host gets no entry.
Task<BonjourModule::Resolved> BonjourModule::lookUpTargets(std::vector<std::pair<std::string, EndpointRef>> keys) {
  Resolved out;
  auto cfg = store_->getDaemonConfig();
  for (const auto& [key, ref] : keys) {
    std::shared_ptr<const cs::Service> svc;
    try {
      svc = store_->getService(ref.projectId, ref.serviceId);
    } catch (const std::exception&) {
      continue;
    }
    if (ref.index < 0 || ref.index >= static_cast<int>(svc->endpoints.size())) continue;
    auto plan = planAnnouncement(key, *svc, svc->endpoints[static_cast<std::size_t>(ref.index)], *cfg);
    if (plan.targetHost.empty()) continue;
    auto addrs = co_await lookUp(plan.targetHost);
    out[key] = std::move(addrs);
  }
  co_return out;
}

// Returns the final state for the caller to store once opMu_ is free, and only "publishing" is
// stored here. nullopt means that the service or endpoint no longer exists, so there is nothing to
// give a state to.
std::optional<BonjourModule::StateUpdate> BonjourModule::publishEndpoint(const std::string& key,
                                                                         const EndpointRef& ref,
                                                                         const std::string& stamp,
                                                                         const Resolved& resolved) {
  std::shared_ptr<const cs::Service> svc;
  try {
    svc = store_->getService(ref.projectId, ref.serviceId);
  } catch (const std::exception& e) {
    log_.error("service not found for publish", {{"key", key}, {"error", e.what()}});
    return std::nullopt;
  }
  // With two endpoints, indexes 0 and 1 pass while -1 and 2 are turned away. The endpoint
  // reference taken below points into *svc, so svc must stay alive as long as it is used.
  if (ref.index < 0 || ref.index >= static_cast<int>(svc->endpoints.size())) return std::nullopt;
  const auto& endpoint = svc->endpoints[static_cast<std::size_t>(ref.index)];
  auto domain = toLower(endpoint.url);
  setEndpointState(ref, models::status::kPublishing, "");
  auto plan = planAnnouncement(domain, *svc, endpoint, *store_->getDaemonConfig());

  std::vector<ip::address> ips;
  if (!plan.targetHost.empty())
    if (auto it = resolved.find(key); it != resolved.end()) ips = it->second;
  // Empty if the plan has no target host, or if its look-up failed, timed out or was not made;
  // this host's own addresses are announced instead.
  if (ips.empty()) {
    std::lock_guard lock(mu_);
    ips = hostAddressList(ips_);
  }

  ServiceDescription desc;
  try {
    desc = describeService(plan.instance, plan.type, "local", plan.instance, ips, plan.port);
  } catch (const std::exception& e) {
    log_.error("failed to create mDNS service", {{"domain", domain}, {"error", e.what()}});
    return StateUpdate{ref, std::string(models::status::kError), e.what()};
  }
  // Rooted in background() and not in ctx_, so cancel_() in shutdown() does not end this
  // responder. Once published, it runs until withdraw() or withdrawAll() cancels it, after the
  // goodbye.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::shared_ptr<Responder> responder;
  try {
    responder = Responder::create(ex_, log_, opts_.interfaces, opts_.responder);
  } catch (const std::exception& e) {
    cancel();
    log_.error("failed to create mDNS responder", {{"domain", domain}, {"error", e.what()}});
    return StateUpdate{ref, std::string(models::status::kError), e.what()};
  }
  try {
    responder->add(desc);
  } catch (const std::exception& e) {
    cancel();
    log_.error("failed to add mDNS service", {{"domain", domain}, {"error", e.what()}});
    return StateUpdate{ref, std::string(models::status::kError), e.what()};
  }
  // Counted before the spawn, or the wait in shutdown() could return while this responder has yet
  // to start.
  wg_->add();
  async::spawn(ex_, "mdns responder " + domain, runResponder(responder, ctx, domain), log_);
  {
    std::lock_guard lock(mu_);
    // handlePublish() passes an empty stamp, so it is worked out here. Later passes compare it
    // with the desired stamp to tell whether the endpoint's settings have changed.
    published_[key] = {cancel, domain, ips, stamp.empty() ? endpointConfigStamp(*store_, ref) : stamp};
  }
  log_.info("published",
            {{"domain", domain}, {"ips", joinAddresses(ips)}, {"port", plan.port}, {"type", plan.type}});
  return StateUpdate{ref, std::string(models::status::kPublished), ""};
}

Task<void> BonjourModule::runResponder(std::shared_ptr<Responder> r, Context ctx, std::string domain) {
  auto wg = wg_;
  std::optional<std::string> failure;
  try {
    co_await r->run(ctx);
  } catch (const std::exception& e) {
    // An exception after the context was cancelled is part of a normal end and is not reported. It
    // is caught either way so that wg->done() is still reached.
    if (!ctx.done()) failure = e.what();
  }
  if (failure) log_.error("mDNS responder error", {{"domain", domain}, {"error", *failure}});
  wg->done();
}

// Compares the desired names with the published ones by key and stamp. With a:1, b:1, c:1
// published and a:1, b:2, d:1 desired, c and b are withdrawn, b and d are published, and a is left
// running undisturbed.
Task<void> BonjourModule::reconcile() {
  auto self = shared_from_this();
  auto desired = buildDesired(*store_);
  std::vector<std::pair<std::string, EndpointRef>> toLookUp;
  {
    // Only new keys and keys with another stamp need a look-up. It happens before opMu_ is taken,
    // so that slow DNS does not hold up a suspend or an unpublish.
    std::lock_guard lock(mu_);
    for (const auto& [key, d] : desired) {
      auto it = published_.find(key);
      if (it == published_.end() || it->second.stamp != d.stamp) toLookUp.emplace_back(key, d.ref);
    }
  }
  auto resolved = co_await lookUpTargets(std::move(toLookUp));

  std::vector<StateUpdate> updates;
  {
    auto guard = co_await opMu_.lock();
    if (stopped_) co_return;
    // The map may have changed during the look-ups, so it is compared afresh. Keys are collected
    // first because withdraw() locks mu_ itself and erases from the map being walked.
    std::vector<std::pair<std::string, std::string>> gone, changed;
    {
      std::lock_guard lock(mu_);
      for (const auto& [key, p] : published_) {
        auto it = desired.find(key);
        if (it == desired.end())
          gone.emplace_back(key, p.domain);
        else if (it->second.stamp != p.stamp)
          changed.emplace_back(key, p.domain);
      }
    }
    for (const auto& [key, domain] : gone) {
      co_await withdraw(key);
      log_.info("unpublished", {{"key", key}, {"domain", domain}});
    }
    for (const auto& [key, domain] : changed) {
      co_await withdraw(key);
      log_.info("unpublished (config changed)", {{"key", key}, {"domain", domain}});
    }
    for (const auto& [key, d] : desired) {
      bool have;
      {
        std::lock_guard lock(mu_);
        have = published_.count(key) != 0;
      }
      if (have) continue;
      if (auto u = publishEndpoint(key, d.ref, d.stamp, resolved)) updates.push_back(std::move(*u));
    }
  }
  applyUpdates(updates);
  co_await wildcardPhase();
}

// Hands the wildcard responder the current entries, the exact names it must leave to their own
// responders, and the host addresses. It is then stopped if there are no entries or the module is
// paused or stopped, and started otherwise.
Task<void> BonjourModule::wildcardPhase() {
  auto guard = co_await wildcardMu_.lock();
  if (!wildcard_) co_return;
  auto entries = buildWildcardEntries(*store_);
  std::set<std::string> exact;
  bool paused;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, p] : published_) exact.insert(key);
    paused = paused_ || stopped_;
  }
  // ipv4() and ipv6() lock mu_ themselves and std::mutex is not recursive, so the block above has
  // to end first.
  wildcard_->update(entries, std::move(exact), ipv4(), ipv6());
  if (entries.empty() || paused) {
    co_await wildcard_->stop();
    co_return;
  }
  try {
    // Reached on each unpaused pass with entries, so start() has to cope with a responder that is
    // already running.
    wildcard_->start(ctx_);
  } catch (const std::exception& e) {
    log_.warn("wildcard responder failed to start", {{"error", e.what()}});
    co_return;
  }
  for (const auto& e : entries) setEndpointState(e.ref, models::status::kPublished, "");
}

Task<void> BonjourModule::stopWildcard() {
  auto guard = co_await wildcardMu_.lock();
  if (wildcard_) co_await wildcard_->stop();
}

// Withdraws the announcements but leaves the stored endpoint states alone. The log line comes
// last, when both the exact names and the wildcard are down.
Task<void> BonjourModule::handleSuspend() {
  auto self = shared_from_this();
  {
    auto guard = co_await opMu_.lock();
    {
      std::lock_guard lock(mu_);
      paused_ = true;
    }
    co_await withdrawAll();
  }
  // opMu_ has been released by now; it and wildcardMu_ are never held together, so the two cannot
  // deadlock.
  co_await stopWildcard();
  log_.debug("bonjour paused (system suspend)");
}

Task<void> BonjourModule::handleResume() {
  auto self = shared_from_this();
  HostAddresses ips;
  {
    auto guard = co_await opMu_.lock();
    // The monitor skips its check while paused_ is set, so the addresses are read again here. Both
    // fields must be set before reconcile(), which announces ips_ and keeps the wildcard stopped
    // while paused_.
    ips = hostAddresses(opts_.interfaces);
    std::lock_guard lock(mu_);
    paused_ = false;
    ips_ = ips;
  }
  log_.debug("bonjour resumed (system wake)", {{"ipv4", ips.ipv4}, {"ipv6", ips.ipv6}});
  co_await reconcile();
}

// Polls until its sleep throws, as on cancellation. self keeps the module alive for as long as the
// loop runs, so ctx_ has to be cancelled before the module can be destroyed.
Task<void> BonjourModule::ipMonitor(Context ctx) {
  auto self = shared_from_this();
  for (;;) {
    bool ended = false;
    try {
      co_await async::sleep(ctx, opts_.addressPoll);
    } catch (const std::exception&) {
      ended = true;
    }
    if (ended) co_return;
    HostAddresses old;
    {
      std::lock_guard lock(mu_);
      if (paused_) continue;
      old = ips_;
    }
    auto now = hostAddresses(opts_.interfaces);
    if (now == old) continue;
    log_.info("IP address changed", {{"old_ipv4", old.ipv4},
                                     {"new_ipv4", now.ipv4},
                                     {"old_ipv6", old.ipv6},
                                     {"new_ipv6", now.ipv6}});
    {
      auto guard = co_await opMu_.lock();
      std::vector<std::string> keys;
      {
        std::lock_guard lock(mu_);
        for (const auto& [key, p] : published_) keys.push_back(key);
      }
      // The goodbyes carry the addresses saved with each entry, which are the old ones. ips_ is
      // replaced afterwards and before reconcile(), which publishes the names again from it.
      for (const auto& key : keys) co_await withdraw(key);
      std::lock_guard lock(mu_);
      ips_ = now;
    }
    // If the last address goes away, the names stay withdrawn. The empty value is kept in ips_, so
    // the next poll that finds an address sees a difference and publishes again.
    if (!now.ipv4.empty() || !now.ipv6.empty()) co_await reconcile();
  }
}

// Stores the state first and then notifies, so a listener that reads the store on the notification
// finds the new state. Without a notifier only the store is written.
void BonjourModule::setEndpointState(const EndpointRef& ref, std::string_view status, const std::string& errMsg) {
  models::EndpointState st;
  st.status = std::string(status);
  st.error = errMsg;
  st.updatedAt = now();
  store_->setEndpointState(ref.projectId, ref.serviceId, ref.index, st);
  if (!notify_) return;
  bj::object params;
  params["project_id"] = ref.projectId;
  params["service_id"] = ref.serviceId;
  params["endpoint_idx"] = ref.index;
  params["state"] = bj::value_from(st);
  notify_("bonjour.state-changed", bj::value(std::move(params)));
}

void BonjourModule::applyUpdates(const std::vector<StateUpdate>& updates) {
  for (const auto& u : updates) setEndpointState(u.ref, u.status, u.errMsg);
}

// Empty when the host has no IPv4 address or the text does not parse. Locks mu_, so it must not be
// called with mu_ held.
std::optional<ip::address_v4> BonjourModule::ipv4() const {
  std::lock_guard lock(mu_);
  boost::system::error_code ec;
  auto a = ip::make_address_v4(ips_.ipv4, ec);
  if (ips_.ipv4.empty() || ec) return std::nullopt;
  return a;
}

std::optional<ip::address_v6> BonjourModule::ipv6() const {
  std::lock_guard lock(mu_);
  boost::system::error_code ec;
  auto a = ip::make_address_v6(ips_.ipv6, ec);
  if (ips_.ipv6.empty() || ec) return std::nullopt;
  return a;
}

// The find and address calls read under mu_ and answer on the caller's executor. Publish and
// unpublish go through the strand, because they open sockets and change what is announced.
Task<RpcResult> BonjourModule::handleRPC(const Context&, const std::string& method, const std::string& params) {
  if (method == "bonjour.find") co_return handleFind();
  if (method == "bonjour.get-ip-addresses") co_return handleGetIPs();
  if (method == "bonjour.is-supported") {
    try {
      // Only whether this throws matters: the description is dropped and nothing is announced.
      describeService("_wendrift_probe", "_http._tcp", "local", "", {}, 1);
    } catch (const std::exception& e) {
      co_return bj::value(json::sorted({{"error", e.what()}, {"supported", false}}));
    }
    co_return bj::value(json::sorted({{"supported", true}}));
  }
  if (method == "bonjour.publish" || method == "bonjour.unpublish") {
    auto work = method == "bonjour.publish" ? handlePublish(params) : handleUnpublish(params);
    auto v = co_await onStrand(std::move(work));
    co_return v;
  }
  throwUnknownMethod(method);
}

namespace {

// The endpoint named by the params, which must be a local one: the module
// must never write its states over a tunnel's.
const cs::Endpoint& endpointFor(const cs::Store& store, const EndpointParams& p,
                                std::shared_ptr<const cs::Service>& holder) {
  try {
    holder = store.getService(p.projectId, p.serviceId);
  } catch (const std::exception& e) {
    throw Error::wrap("Service not found", e);
  }
  if (p.index < 0 || p.index >= static_cast<int>(holder->endpoints.size()))
    throw Error(cs::kErrEndpointIndexOutOfRange);
  // The reference points into *holder, so the caller has to keep holder as long as it uses the
  // endpoint.
  const auto& e = holder->endpoints[static_cast<std::size_t>(p.index)];
  if (e.type() != cs::kTypeLocal) throw Error("Endpoint is not local");
  return e;
}

}  // namespace

// Looks up the target before taking opMu_, then checks published_ under it, so two calls for one
// name cannot both publish. The key is the lower-cased URL: "Shop.Local" and "shop.local" are the
// same entry.
Task<bj::value> BonjourModule::handlePublish(std::string raw) {
  auto self = shared_from_this();
  auto p = decodeEndpointParams(raw);
  std::shared_ptr<const cs::Service> svc;
  auto key = toLower(endpointFor(*store_, p, svc).url);
  EndpointRef ref{p.projectId, p.serviceId, p.index};
  std::vector<std::pair<std::string, EndpointRef>> one{{key, ref}};
  auto resolved = co_await lookUpTargets(std::move(one));
  std::optional<StateUpdate> update;
  {
    auto guard = co_await opMu_.lock();
    {
      std::lock_guard lock(mu_);
      if (published_.count(key)) co_return statusAnswer("already_published");
    }
    update = publishEndpoint(key, ref, "", resolved);
  }
  if (update) applyUpdates({*update});
  co_return statusAnswer("published");
}

// A name that is not announced answers "not_published" and keeps its stored state. Otherwise the
// state changes only after the withdrawal is complete.
Task<bj::value> BonjourModule::handleUnpublish(std::string raw) {
  auto self = shared_from_this();
  auto p = decodeEndpointParams(raw);
  std::shared_ptr<const cs::Service> svc;
  auto key = toLower(endpointFor(*store_, p, svc).url);
  {
    auto guard = co_await opMu_.lock();
    bool have;
    {
      std::lock_guard lock(mu_);
      have = published_.count(key) != 0;
    }
    if (!have) co_return statusAnswer("not_published");
    co_await withdraw(key);
  }
  setEndpointState({p.projectId, p.serviceId, p.index}, models::status::kUnpublished, "");
  co_return statusAnswer("unpublished");
}

// Entries come out sorted by key, the order of the map.
bj::value BonjourModule::handleFind() const {
  bj::array out;
  std::lock_guard lock(mu_);
  for (const auto& [key, p] : published_) {
    bj::object e;
    e["key"] = key;
    e["domain"] = p.domain;
    out.push_back(std::move(e));
  }
  return out;
}

bj::value BonjourModule::handleGetIPs() const {
  std::lock_guard lock(mu_);
  return json::sorted({{"ipv4", ips_.ipv4}, {"ipv6", ips_.ipv6}});
}

}  // namespace wendrift::modules::bonjour
