#pragma once
// The traffic inspector as a daemon module: the capture store behind the
// request-inspector.* methods, the announcements of new records, and the
// functions the proxy and the tunnel forwarder capture through.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "models/captured.hpp"
#include "modules/inspector/capture_queue.hpp"
#include "modules/inspector/capture_store.hpp"
#include "modules/module.hpp"

namespace wendrift::inspector {

inline constexpr std::chrono::steady_clock::duration kReplayTimeout = std::chrono::seconds(30);

class InspectorModule : public modules::Module, public std::enable_shared_from_this<InspectorModule> {
 public:
  explicit InspectorModule(std::chrono::steady_clock::duration replayTimeout = kReplayTimeout);

  std::string name() const override { return "request-inspector"; }
  modules::Task<void> init(const Context& ctx, const modules::Deps& deps) override;
  modules::Task<void> start(const Context& ctx) override;
  modules::Task<void> stop(const Context&) override { co_return; }
  modules::Task<modules::RpcResult> handleRPC(const Context& ctx, const std::string& method,
                                              const std::string& params) override;

  // For the capturers. Pushes are harmless while capture is off; the store
  // may keep the very bytes it is given.
  bool enabled() const;
  std::int64_t maxBodySize() const;
  void pushRequest(models::CapturedRequest request, std::string body);
  void pushResponse(models::CapturedResponse response, std::string body);
  // Both records of a finished exchange, stored later off the caller's
  // thread; dropped before init.
  void capture(CapturedExchange&& exchange);
  static std::string makeRequestId() { return models::generateRequestId(); }

  // Null before init.
  const CaptureStore* store() const { return store_.get(); }

 private:
  // Who would get an announcement now; with nobody it is not built.
  struct Listeners {
    bool bus = false;
    bool clients = false;
  };
  Listeners listeners(const char* topic) const;
  template <class Record>
  void store(bool (CaptureStore::*push)(Record&&, models::CapturedBody&&, Record*), Record&& record,
             models::CapturedBody&& body, const char* topic, const char* notification, Listeners to);
  // On the queue's writer thread.
  void storeBatch(CaptureQueue::Batch batch);
  void announce(boost::json::value record, const char* topic, const char* notification, Listeners to) const;
  boost::json::value handleExport(const std::string& params) const;
  modules::Task<boost::json::value> handleReplay(const std::string& params);
  // Runs on a task of its own; the outcome is told only by the pushes and
  // the log. self keeps the module alive for the task.
  static modules::Task<void> executeReplay(std::shared_ptr<InspectorModule> self, std::string newId,
                                           models::CapturedRequest original, std::string body, std::string replayTo);

  const std::chrono::steady_clock::duration replayTimeout_;
  std::shared_ptr<CaptureStore> store_;
  std::shared_ptr<bus::EventBus> bus_;
  modules::Notifier notify_;
  std::function<bool()> hasClients_;
  Logger log_;
  // Last: its writer thread pushes into the members above.
  std::unique_ptr<CaptureQueue> captures_;
};

}  // namespace wendrift::inspector
