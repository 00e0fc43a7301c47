#pragma once
// The "bonjour" module: makes the .local names of local endpoints resolvable
// on the local network, one responder per exact name and one wildcard
// responder for "*." names, following settings, sleep and address changes.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/async.hpp"
#include "bus/bus.hpp"
#include "models/endpoint_state.hpp"
#include "base/async_mutex.hpp"
#include "modules/bonjour/desired.hpp"
#include "modules/bonjour/goodbye.hpp"
#include "modules/bonjour/interfaces.hpp"
#include "modules/bonjour/responder.hpp"
#include "modules/bonjour/wildcard.hpp"
#include "modules/module.hpp"

namespace wendrift::modules::bonjour {

struct BonjourOptions {
  InterfaceLister interfaces = listInterfaces;
  std::chrono::milliseconds addressPoll{10000};
  std::chrono::milliseconds lookupDeadline{2000};
  ResponderTiming responder;
};

class BonjourModule : public Module, public std::enable_shared_from_this<BonjourModule> {
 public:
  explicit BonjourModule(BonjourOptions opts = {});

  Task<RpcResult> handleRPC(const Context& ctx, const std::string& method, const std::string& params) override;
  Task<void> init(const Context& ctx, const Deps& deps) override;
  std::string name() const override { return "bonjour"; }
  Task<void> start(const Context& ctx) override;
  Task<void> stop(const Context& ctx) override;

  // Runs one pass now (also what config.changed starts).
  Task<void> reconcile();

 private:
  struct Published {
    CancelFunc cancel;
    std::string domain;
    std::vector<boost::asio::ip::address> ips;
    std::string stamp;
  };
  struct StateUpdate {
    EndpointRef ref;
    std::string status;
    std::string errMsg;
  };
  using Resolved = std::map<std::string, std::vector<boost::asio::ip::address>>;

  // Looks up the targets on other hosts of the keys given (no lock held).
  Task<Resolved> lookUpTargets(std::vector<std::pair<std::string, EndpointRef>> keys);
  Task<std::vector<boost::asio::ip::address>> lookUp(std::string host);
  // Called with opMu_ held.
  std::optional<StateUpdate> publishEndpoint(const std::string& key, const EndpointRef& ref, const std::string& stamp,
                                             const Resolved& resolved);
  // Runs work on the module's strand, where all its sockets live. Not a
  // coroutine: g++ 12 destroys the executor copy that co_spawn's initiation
  // holds twice when it is made inside a co_await expression.
  template <class T>
  Task<T> onStrand(Task<T> work);
  Task<void> shutdown();
  Task<void> withdraw(std::string key);
  Task<void> withdrawAll();
  Task<void> runResponder(std::shared_ptr<Responder> r, Context ctx, std::string domain);
  Task<void> wildcardPhase();
  Task<void> stopWildcard();
  Task<void> handleSuspend();
  Task<void> handleResume();
  Task<void> ipMonitor(Context ctx);
  void setEndpointState(const EndpointRef& ref, std::string_view status, const std::string& errMsg);
  void applyUpdates(const std::vector<StateUpdate>& updates);
  std::optional<boost::asio::ip::address_v4> ipv4() const;
  std::optional<boost::asio::ip::address_v6> ipv6() const;

  Task<boost::json::value> handlePublish(std::string params);
  Task<boost::json::value> handleUnpublish(std::string params);
  boost::json::value handleFind() const;
  boost::json::value handleGetIPs() const;

  BonjourOptions opts_;
  std::shared_ptr<configstore::Store> store_;
  std::shared_ptr<bus::EventBus> bus_;
  Logger log_;
  Notifier notify_;
  boost::asio::any_io_executor ex_;

  // opMu_ orders every change of what is announced; mu_ guards the fields
  // below for the quick readers.
  async::AsyncMutex opMu_;
  async::AsyncMutex wildcardMu_;
  mutable std::mutex mu_;
  std::map<std::string, Published> published_;
  HostAddresses ips_;
  bool paused_ = false;
  bool stopped_ = false;

  std::shared_ptr<async::WaitGroup> wg_ = std::make_shared<async::WaitGroup>();
  std::shared_ptr<WildcardResponder> wildcard_;
  CancelFunc cancel_;
  Context ctx_;
  std::vector<bus::Unsubscribe> unsub_;
};

}  // namespace wendrift::modules::bonjour
