#pragma once
// The contract every daemon module implements, and what it receives at Init.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/context.hpp"
#include "base/log.hpp"

namespace wendrift::configstore {
class Store;
}
namespace wendrift::bus {
class EventBus;
}
namespace wendrift::config {
struct Config;
class VersionInfo;
}  // namespace wendrift::config

namespace wendrift::modules {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// A method's answer: a value, or none (the response then has no result).
using RpcResult = std::optional<boost::json::value>;

// (request context, whole method name, raw params bytes; empty when absent).
using MethodHandler = std::function<Task<RpcResult>(const Context&, const std::string&, const std::string&)>;

// Sends one notification to every connected client; params none = left out.
using Notifier = std::function<void(const std::string& method, std::optional<boost::json::value> params)>;

struct CaptureEvent {
  std::string event;
  std::string type;
  boost::json::object properties;  // left out when empty
};

class EventCapturer {
 public:
  virtual ~EventCapturer() = default;
  // Returns at once; sending happens on a task of the capturer's own.
  virtual void capture(CaptureEvent event) = 0;
};

struct Deps {
  std::shared_ptr<configstore::Store> store;
  std::shared_ptr<bus::EventBus> bus;
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<config::VersionInfo> version;
  Logger log;
  Notifier notify;
  // Whether a notification sent now would reach a client; empty: assume so.
  std::function<bool()> hasClients;
  std::shared_ptr<EventCapturer> analytics;  // may be null
};

class Module {
 public:
  virtual ~Module() = default;
  // Answers a method whose name begins with Name() and a dot.
  virtual Task<RpcResult> handleRPC(const Context& ctx, const std::string& method, const std::string& params) = 0;
  virtual Task<void> init(const Context& ctx, const Deps& deps) = 0;
  virtual std::string name() const = 0;
  virtual Task<void> start(const Context& ctx) = 0;
  virtual Task<void> stop(const Context& ctx) = 0;
};

// Optional: a module that asks to be stopped before all others.
class EarlyShutdownModule {
 public:
  virtual ~EarlyShutdownModule() = default;
  virtual bool stopEarlyDuringShutdown() const = 0;
};

// The texts modules answer with.
std::string unknownMethodMessage(std::string_view method);  // "Unknown method: %s"
[[noreturn]] void throwUnknownMethod(std::string_view method);
// "Invalid params: %w"
[[noreturn]] void throwInvalidParams(const std::exception& cause);

// {"status": <status>}: the answer of a method that has nothing else to say.
boost::json::value statusAnswer(std::string_view status);

// The {project_id, service_id, endpoint_idx} params naming one endpoint;
// absent fields are empty or 0. Throws "Invalid params: %w".
struct EndpointParams {
  std::string projectId;
  std::string serviceId;
  int index = 0;
};
EndpointParams decodeEndpointParams(const std::string& raw);

}  // namespace wendrift::modules
