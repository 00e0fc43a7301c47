/*
 * Turns usage events into JSON payloads and hands them to the injected sender. capture() reads the
 * consent flag from the store for each event, builds the payload, drops a repeated "error" payload
 * and starts send() on a task of its own, so callers neither wait for the network nor see its
 * failures. handleRPC() feeds capture() or stores the consent that later captures read. init()
 * must come first, as it supplies the store, the version and the logger.
 */
#include "modules/analytics/analytics.hpp"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/params.hpp"
#include "base/spawn.hpp"
#include "config/config.hpp"
#include "configstore/store.hpp"

namespace wendrift::modules::analytics {

namespace bj = boost::json;
using namespace std::chrono;

namespace {

std::string md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  // Two digits per byte, zero-padded, so byte 10 gives "0a" and the 16 bytes of MD5 always give 32
  // characters.
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

AnalyticsModule::AnalyticsModule(boost::asio::any_io_executor ex, Sender sender, AnalyticsOptions opts)
    : ex_(std::move(ex)), sender_(std::move(sender)), opts_(std::move(opts)) {}

Task<void> AnalyticsModule::init(const Context&, const Deps& deps) {
  store_ = deps.store;
  version_ = deps.version;
  log_ = deps.log.with("module", "analytics");
  co_return;
}

std::string AnalyticsModule::payload(const CaptureEvent& event, const std::string& deviceId) const {
  bj::object app = json::sorted({{"arch", "amd64"},
                                 {"cli_dist", bj::value(version_ ? version_->distribution() : "")},
                                 {"cli_version", bj::value(version_ ? version_->cliVersion() : "")},
                                 {"platform", "linux"},
                                 {"version", bj::value(version_ ? version_->desktopVersion() : "")}});
  // Without properties the key is still sent, with null as its value.
  bj::value props = nullptr;
  // Sorting nested keys too makes equal properties serialise alike whatever their key order;
  // acceptError() relies on this.
  if (!event.properties.empty()) props = json::sortedDeep(event.properties);
  return json::write(json::sorted({{"app", std::move(app)},
                                   {"device_id", bj::value(deviceId)},
                                   {"event", bj::value(event.event)},
                                   {"properties", std::move(props)},
                                   {"type", bj::value(event.type)}}));
}

// Tells whether an "error" payload should go out, keyed by the digest of the whole payload, so a
// change in one property makes it a different event.
bool AnalyticsModule::acceptError(const std::string& body) {
  auto digest = md5Hex(body);
  auto now = steady_clock::now();
  // Held from the lookup through the insertion, so two threads with the same payload cannot both
  // be accepted.
  std::lock_guard lock(mu_);
  // A dropped repeat does not renew the time. With a window of 5 s and an event accepted at 0 s, a
  // repeat at 3 s is dropped and one at 5 s is accepted.
  if (auto it = seen_.find(digest); it != seen_.end() && now - it->second < opts_.dedupWindow) return false;
  seen_[digest] = now;
  // Each accepted payload also clears out expired digests, which keeps the map from growing with
  // every distinct error.
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now - it->second > opts_.dedupWindow)
      it = seen_.erase(it);
    else
      ++it;
  }
  return true;
}

void AnalyticsModule::capture(CaptureEvent event) {
  if (!store_) return;
  auto cfg = store_->getDaemonConfig();
  // Consent that was never set counts as refused.
  if (!cfg->usageDataAllowed.value_or(false)) return;
  std::string body;
  try {
    body = payload(event, cfg->deviceId);
  } catch (const std::exception& e) {
    log_.error("marshaling analytics payload", {{"error", e.what()}});
    return;
  }
  // Comes after the consent check, so an event refused there leaves no digest behind to suppress a
  // later one.
  if (event.type == "error" && !acceptError(body)) return;
  log_.debug("capture", {{"event", event.event}, {"type", event.type}});
  // The body is moved into the coroutine's own parameter, so it outlives this call.
  async::spawn(ex_, "analytics send", send(std::move(body)), log_);
}

Task<void> AnalyticsModule::send(std::string body) {
  std::string url = opts_.urlOverride.empty() ? opts_.baseURL + std::string(kIngestionPath) : opts_.urlOverride;
  auto [ctx, cancel] = Context::withTimeout(Context(), opts_.sendTimeout);
  std::optional<std::string> failure;
  try {
    // The sender ends its request when ctx does; no race helper on top, whose
    // branches could complete on two threads of this plain executor.
    co_await sender_(ctx, url, opts_.ingestionKey, std::move(body));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A failed send ends here: no retry, and only a debug line.
  if (failure) log_.debug("analytics send failed", {{"error", *failure}});
}

Task<RpcResult> AnalyticsModule::handleRPC(const Context&, const std::string& method, const std::string& params) {
  if (method == "analytics.capture") {
    CaptureEvent ev;
    try {
      auto p = params::decodeObject(params);
      ev.event = params::optionalString(p, "event").value_or("");
      ev.type = params::optionalString(p, "type").value_or("");
      // Missing or null properties leave the event's own empty, which payload() writes as null.
      if (auto* props = p.if_contains("properties"); props && !props->is_null()) {
        if (!props->is_object())
          throw errorf("json: cannot unmarshal {} into field properties of type map", params::kindName(*props));
        ev.properties = props->get_object();
      }
    } catch (const std::exception& e) {
      throwInvalidParams(e);
    }
    // The answer is "ok" whether the event is sent, dropped as a repeat or refused for lack of
    // consent.
    capture(std::move(ev));
    co_return statusAnswer("ok");
  }
  if (method == "analytics.set-usage-data-allowed") {
    bool allowed = false;
    try {
      // A missing "allowed" is stored as an explicit false, so an empty request withdraws consent.
      allowed = params::optionalBool(params::decodeObject(params), "allowed").value_or(false);
    } catch (const std::exception& e) {
      throwInvalidParams(e);
    }
    // Kept apart from the parsing above so that a failed save is reported as such and not as
    // invalid params.
    try {
      store_->updateDaemonConfig([allowed](configstore::DaemonConfig& c) { c.usageDataAllowed = allowed; });
    } catch (const std::exception& e) {
      throw Error::wrap("Saving config", e);
    }
    log_.info("usage data allowed updated", {{"allowed", allowed}});
    co_return statusAnswer("ok");
  }
  throwUnknownMethod(method);
}

}  // namespace wendrift::modules::analytics
