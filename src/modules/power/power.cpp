/*
 * Runs a background task that listens to a signal source and keeps the machine's state, "awake" or
 * "sleep". Each boolean sleep signal passes from monitor through handleSignal to transition, which
 * drops repeats and hands real changes to a separate publishing task. init must come before start,
 * which uses the logger, and stop ends the monitor by cancelling its context. The state is shared
 * with status requests under a lock.
 */
#include "modules/power/power.hpp"

#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/spawn.hpp"

namespace wendrift::modules::power {

namespace asio = boost::asio;
using namespace std::chrono;

constexpr const char* kSignalName = "org.freedesktop.login1.Manager.PrepareForSleep";

PowerModule::PowerModule(SourceFactory factory) : factory_(std::move(factory)) {}

Task<void> PowerModule::init(const Context&, const Deps& deps) {
  bus_ = deps.bus;
  notify_ = deps.notify;
  log_ = deps.log.with("module", "power");
  co_return;
}

Task<void> PowerModule::start(const Context&) {
  ex_ = co_await asio::this_coro::executor;
  // The monitor gets a context of its own rather than the caller's, so it runs until stop calls
  // the stored cancel function.
  auto [ctx, cancel] = Context::withCancel(Context());
  cancel_ = cancel;
  async::spawn(ex_, "sleep monitor", monitor(ctx), log_);
}

Task<void> PowerModule::stop(const Context&) {
  cancel_();
  co_return;
}

Task<void> PowerModule::monitor(Context ctx) {
  auto source = factory_(log_);
  // The error text is carried out of the handler because co_await is not allowed inside a catch
  // block.
  std::optional<std::string> failure;
  try {
    co_await source->run(
        ctx, [this] { log_.debug("listening for systemd-logind sleep/wake signals"); },
        [this](Signal s) { handleSignal(s); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    const std::string& text = *failure;
    // The source marks the failed stage with a prefix, which is cut from the logged text:
    // "connect: refused" is logged as "refused".
    if (text.rfind("match: ", 0) == 0)
      log_.warn("failed to subscribe to logind PrepareForSleep signal", {{"error", text.substr(7)}});
    else
      log_.warn("D-Bus system bus unavailable, power monitoring disabled",
                {{"error", text.rfind("connect: ", 0) == 0 ? text.substr(9) : text}});
    // There is no retry; the task idles until stop cancels it.
    co_await async::waitDone(ctx);
  }
}

void PowerModule::handleSignal(const Signal& s) {
  if (s.name != kSignalName || s.body.empty()) return;
  // Yields null when the first value is a string, so a signal with a non-boolean body is ignored.
  auto* sleeping = std::get_if<bool>(&s.body.front());
  if (!sleeping) return;
  if (*sleeping)
    onSuspend();
  else
    onResume();
}

void PowerModule::onSuspend() {
  transition("sleep", "system suspend ignored; already suspended", "system suspend", bus::topics::kSystemSuspend,
             "power.suspend");
}

void PowerModule::onResume() {
  transition("awake", "system resume ignored; already awake", "system resumed", bus::topics::kSystemResume,
             "power.resume");
}

void PowerModule::transition(const char* target, const char* ignored, const char* changed, const char* topic,
                             const char* notification) {
  {
    std::unique_lock lock(mu_);
    if (state_ == target) {
      lock.unlock();
      log_.info(ignored);
      return;
    }
    // Set before publishing, so a subscriber that asks for the state already sees the new one.
    state_ = target;
  }
  log_.info(changed);
  publishPair(topic, notification);
}

void PowerModule::publishPair(const char* topic, const char* notification) {
  // On a task of its own, so the monitor keeps draining signals while the
  // subscribers pause or resume their work.
  async::spawn(ex_, "power publish", publishPairTask(topic, notification), log_);
}

// The strings are taken by value so that the coroutine owns them after publishPair has returned.
// Bus subscribers are served before clients are notified, and either step is skipped when its
// target was not supplied.
Task<void> PowerModule::publishPairTask(std::string topic, std::string notification) {
  auto t0 = steady_clock::now();
  if (bus_) bus_->publishInstrumented(topic, std::nullopt, log_);
  log_.info("power event handlers completed",
            {{"topic", topic},
             {"duration_ms", static_cast<std::int64_t>(duration_cast<milliseconds>(steady_clock::now() - t0).count())}});
  if (notify_) notify_(notification, std::nullopt);
  co_return;
}

std::string PowerModule::state() const {
  std::shared_lock lock(mu_);
  return state_;
}

Task<RpcResult> PowerModule::handleRPC(const Context&, const std::string& method, const std::string&) {
  if (method != "power.status") throwUnknownMethod(method);
  co_return boost::json::value(json::sorted({{"state", state()}}));
}

}  // namespace wendrift::modules::power
