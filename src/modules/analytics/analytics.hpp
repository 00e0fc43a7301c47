#pragma once
// Usage events, sent only with the user's consent: fire-and-forget, each on
// a task of its own; "error" events de-duplicated within 5 s.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "modules/module.hpp"

namespace wendrift::config {
struct Config;
class VersionInfo;
}  // namespace wendrift::config

namespace wendrift::modules::analytics {

// Posts one payload; throws on a transport failure or time-out.
using Sender = std::function<Task<void>(Context ctx, std::string url, std::string apiKey, std::string body)>;

struct AnalyticsOptions {
  std::chrono::steady_clock::duration dedupWindow = std::chrono::seconds(5);
  std::chrono::steady_clock::duration sendTimeout = std::chrono::seconds(10);
  // The backend API base URL of the mode; events go to its /api/v1/analytics/capture.
  std::string baseURL;
  // Replaces the whole ingestion URL when set.
  std::string urlOverride;
  std::string ingestionKey;
};

inline constexpr std::string_view kIngestionPath = "/api/v1/analytics/capture";

class AnalyticsModule : public Module, public EventCapturer {
 public:
  AnalyticsModule(boost::asio::any_io_executor ex, Sender sender, AnalyticsOptions opts = {});

  Task<RpcResult> handleRPC(const Context& ctx, const std::string& method, const std::string& params) override;
  Task<void> init(const Context& ctx, const Deps& deps) override;
  std::string name() const override { return "analytics"; }
  Task<void> start(const Context&) override { co_return; }
  Task<void> stop(const Context&) override { co_return; }

  void capture(CaptureEvent event) override;
  // The payload as sent, keys sorted at both levels.
  std::string payload(const CaptureEvent& event, const std::string& deviceId) const;

 private:
  Task<void> send(std::string body);
  bool acceptError(const std::string& body);

  boost::asio::any_io_executor ex_;
  Sender sender_;
  AnalyticsOptions opts_;
  std::shared_ptr<configstore::Store> store_;
  std::shared_ptr<config::VersionInfo> version_;
  Logger log_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;
};

}  // namespace wendrift::modules::analytics
