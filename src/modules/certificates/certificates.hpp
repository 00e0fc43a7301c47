#pragma once
// The daemon's local certificate authority: one root, and one server
// certificate per domain group on disk for the proxy's HTTPS listener. Keys
// are made on a thread pool, never on an I/O thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "bus/bus.hpp"
#include "modules/certificates/cert_files.hpp"
#include "modules/certificates/generate.hpp"
#include "modules/module.hpp"

namespace boost::asio {
class thread_pool;
}

namespace wendrift::modules::certificates {

inline constexpr Sentinel kErrRootNotInitialized{"Root CA not initialized"};

struct CertificatesOptions {
  std::chrono::milliseconds renewalPeriod = std::chrono::hours(12);
  std::chrono::milliseconds devRenewalPeriod = std::chrono::minutes(1);
  // A certificate is reused while at least this much validity remains.
  std::chrono::seconds minRemaining = std::chrono::hours(30 * 24);
};

class CertificatesModule : public Module, public std::enable_shared_from_this<CertificatesModule> {
 public:
  // pool: where keys are made; null gives the module a small pool of its own.
  explicit CertificatesModule(CertificatesOptions opts = {}, boost::asio::thread_pool* pool = nullptr);
  ~CertificatesModule() override;

  Task<RpcResult> handleRPC(const Context& ctx, const std::string& method, const std::string& params) override;
  Task<void> init(const Context& ctx, const Deps& deps) override;
  std::string name() const override { return "certificates"; }
  Task<void> start(const Context& ctx) override;
  Task<void> stop(const Context& ctx) override;

  // The group's pair from disk while it has enough validity left, its key
  // matches and the current root signed it; otherwise none (issue a new one).
  std::optional<ServerCert> loadServerCertFromDisk(const std::string& group) const;
  Task<ServerCert> generateAndSaveServerCert(std::string group);
  // For names two or more labels below their group; nothing is written.
  Task<ServerCert> generateServerCertInMemory(std::string host);

  // Called (on a pool thread) after a group's files were re-issued, with the
  // group, and with an empty group after a new root: every certificate
  // held elsewhere is then stale.
  void setReissueListener(std::function<void(const std::string& group)> listener);

 private:
  boost::asio::thread_pool& pool();
  std::optional<RootCA> rootCopy() const;
  RootCA requireRoot() const;
  void notifyReissued(const std::string& group) const;

  // Blocking steps, run on the pool.
  void ensureRootCA();
  void generateAndWriteRootCA();
  ServerCert generateAndSave(const std::string& group);
  // Re-issues every group certificate that expires soon, lacks its key or
  // was not signed by the current root; throws the first failure once all
  // were tried.
  void checkAndRenew();
  // Writes a renewed pair unless the root changed meanwhile; true when written.
  bool writeRenewed(const std::string& group, const RootCA& root, const ServerCert& renewed,
                    std::exception_ptr& firstFailure);
  void reconcileCerts();
  void reconcileCertsWith(const std::vector<std::string>& groups);
  boost::json::value describeRoot() const;

  static Task<void> renewalLoop(std::shared_ptr<CertificatesModule> self, Context ctx);

  const CertificatesOptions opts_;
  CertFiles files_{""};
  bool devMode_ = false;
  Logger log_;
  std::shared_ptr<configstore::Store> store_;
  std::shared_ptr<bus::EventBus> bus_;
  bus::Unsubscribe unsub_;
  CancelFunc cancelLoop_;
  // Zero once the renewal loop has ended and let go of the module: stop
  // waits for it, so no renewal outlives the module's stop.
  std::shared_ptr<async::WaitGroup> renewalLoops_ = std::make_shared<async::WaitGroup>();

  mutable std::shared_mutex rootMu_;
  std::string rootCert_;
  std::string rootKey_;

  // Held while a group's two files are read, written or removed, so no
  // reader sees, and no two writers leave, a pair of different issues.
  mutable std::mutex pairMu_;

  mutable std::mutex listenerMu_;
  std::function<void(const std::string&)> listener_;

  boost::asio::thread_pool* pool_;
  std::unique_ptr<boost::asio::thread_pool> ownPool_;  // last: joined first
};

}  // namespace wendrift::modules::certificates
