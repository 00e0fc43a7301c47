#pragma once
// Turns the login manager's PrepareForSleep signal into system.suspend /
// system.resume on the bus and power.suspend / power.resume to clients.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "bus/bus.hpp"
#include "modules/module.hpp"

namespace wendrift::modules::power {

// One delivered signal: interface and member joined by a dot, and its body.
struct Signal {
  std::string name;
  std::vector<std::variant<bool, std::string>> body;  // strings stand for any non-boolean value
};

// Where sleep signals come from. The real one is the D-Bus system bus.
class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // Delivers matching signals to onSignal until ctx ends; throws when the
  // bus cannot be reached ("connect: ...") or the match cannot be added
  // ("match: ..."), each caught by the module.
  // onListening runs once the match is in place.
  virtual Task<void> run(const Context& ctx, std::function<void()> onListening, std::function<void(Signal)> onSignal) = 0;
};

std::unique_ptr<SignalSource> makeSystemBusSource(const Logger& log);

class PowerModule : public Module {
 public:
  using SourceFactory = std::function<std::unique_ptr<SignalSource>(const Logger&)>;
  explicit PowerModule(SourceFactory factory = makeSystemBusSource);

  Task<RpcResult> handleRPC(const Context& ctx, const std::string& method, const std::string& params) override;
  Task<void> init(const Context& ctx, const Deps& deps) override;
  std::string name() const override { return "power"; }
  Task<void> start(const Context& ctx) override;
  Task<void> stop(const Context& ctx) override;

  std::string state() const;
  void handleSignal(const Signal& s);

 private:
  void onSuspend();
  void onResume();
  // A repeated state is logged and ignored, so events strictly alternate.
  void transition(const char* target, const char* ignored, const char* changed, const char* topic,
                  const char* notification);
  void publishPair(const char* topic, const char* notification);
  Task<void> publishPairTask(std::string topic, std::string notification);
  Task<void> monitor(Context ctx);

  SourceFactory factory_;
  std::shared_ptr<bus::EventBus> bus_;
  Logger log_;
  Notifier notify_;
  boost::asio::any_io_executor ex_;
  mutable std::shared_mutex mu_;
  std::string state_ = "awake";
  CancelFunc cancel_;
};

}  // namespace wendrift::modules::power
