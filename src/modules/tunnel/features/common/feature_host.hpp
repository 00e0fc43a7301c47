#pragma once
// The tunnel module as the public URL features see it: its store, backend
// client, notifier, bus, usage-event capturer, logger, mode and context.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include "base/context.hpp"
#include "base/log.hpp"
#include "modules/module.hpp"

namespace wendrift::configstore {
class Store;
}
namespace wendrift::bus {
class EventBus;
}
namespace wendrift::tunnel {
class BackendClient;
}

namespace wendrift::tunnel::features {

using modules::RpcResult;
using modules::Task;

class FeatureHost {
 public:
  struct Parts {
    boost::asio::any_io_executor executor;
    std::shared_ptr<configstore::Store> store;
    std::shared_ptr<BackendClient> backend;
    modules::Notifier notify;                           // may be empty
    std::shared_ptr<modules::EventCapturer> analytics;  // may be null
    Logger log;
    bool devMode = false;
    // The account key from the settings, empty when none.
    std::function<std::string()> credential;
    std::shared_ptr<bus::EventBus> bus;  // may be null
    // Ends the daemon's quick-only mode; may be empty.
    std::function<void()> startAllProjects;
  };
  explicit FeatureHost(Parts parts);

  configstore::Store& store() const { return *parts_.store; }
  const BackendClient& backend() const { return *parts_.backend; }
  const Logger& log() const { return parts_.log; }
  bool devMode() const { return parts_.devMode; }
  const boost::asio::any_io_executor& executor() const { return parts_.executor; }

  // The account key, empty when none.
  std::string credential() const;
  // The account key, or an error when the settings hold none.
  std::string rpcCredential() const;

  // The module context: set by the module's start, ended by its stop.
  void setModuleContext(Context ctx);
  Context moduleContext() const;
  // Backend work of a client call: the module context carrying the caller's surface.
  Context callContext(const Context& caller) const;

  // Nothing is sent without a notifier, nothing captured without a capturer.
  void notify(const std::string& method, boost::json::value params) const;
  void capture(modules::CaptureEvent event) const;
  // Nothing is published without a bus.
  void publish(const std::string& topic, boost::json::value data) const;
  void startAllProjects() const;

 private:
  Parts parts_;
  mutable std::mutex mu_;
  Context moduleCtx_;
};

}  // namespace wendrift::tunnel::features
