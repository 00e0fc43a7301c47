/*
 * Keeps a root CA and the server certificates signed by it, on disk and, for the root, also in
 * memory as PEM text. init loads or creates the root, start begins a periodic renewal pass, and
 * configuration changes remove the certificates of groups no longer in the store. Key generation
 * runs on a thread pool, so several passes and requests can overlap: rootMu_ guards the root's
 * text, pairMu_ keeps each certificate and key file together, and writers of server pairs compare
 * the root again under pairMu_ before saving. The re-issue listener is called with neither lock
 * held.
 */
#include "modules/certificates/certificates.hpp"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <openssl/objects.h>

#include "base/async.hpp"
#include "base/json.hpp"
#include "base/spawn.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "configstore/store.hpp"

namespace wendrift::modules::certificates {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr unsigned kOwnPoolThreads = 2;

Error generationFailed(const std::string& name, const std::exception& cause) {
  return Error::wrap(fmt::format("Generating server cert for {}", name), cause);
}

// Called before a group is turned into a path, so that no odd name reaches the file system.
void requireValidGroup(const std::string& group) {
  if (!validDomainGroup(group)) throw Error(fmt::format("Invalid domain group {}", goQuote(group)));
}

// An empty list becomes JSON null, not an empty array.
bj::value stringsOrNull(const std::vector<std::string>& values) {
  if (values.empty()) return nullptr;
  bj::array a;
  for (const auto& v : values) a.emplace_back(v);
  return a;
}

std::string firstOrEmpty(const std::vector<std::string>& values) { return values.empty() ? "" : values.front(); }

bj::value principalFromName(const X509_NAME* name) {
  return json::sorted({
      {"common_name", firstOrEmpty(nameEntries(name, NID_commonName))},
      {"organizations", stringsOrNull(nameEntries(name, NID_organizationName))},
      {"organization_units", stringsOrNull(nameEntries(name, NID_organizationalUnitName))},
      {"locality", firstOrEmpty(nameEntries(name, NID_localityName))},
      {"state", firstOrEmpty(nameEntries(name, NID_stateOrProvinceName))},
      {"country", firstOrEmpty(nameEntries(name, NID_countryName))},
  });
}

std::int64_t unixSeconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// A given pool stays the caller's and must outlive the module; only without one does the module
// make its own.
CertificatesModule::CertificatesModule(CertificatesOptions opts, asio::thread_pool* pool)
    : opts_(opts), pool_(pool) {
  if (!pool_) {
    ownPool_ = std::make_unique<asio::thread_pool>(kOwnPoolThreads);
    pool_ = ownPool_.get();
  }
}

// Unsubscribes first, so no new event starts work, then waits for what is queued on the module's
// own pool. A pool that was passed in is not joined.
CertificatesModule::~CertificatesModule() {
  if (unsub_) unsub_();
  if (ownPool_) ownPool_->join();
}

asio::thread_pool& CertificatesModule::pool() { return *pool_; }

void CertificatesModule::setReissueListener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(listenerMu_);
  listener_ = std::move(listener);
}

// The listener is copied under the lock and called after it is released, so it may call
// setReissueListener or load certificates without a deadlock.
void CertificatesModule::notifyReissued(const std::string& group) const {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(listenerMu_);
    fn = listener_;
  }
  if (fn) fn(group);
}

// ---- life cycle ----

Task<void> CertificatesModule::init(const Context&, const Deps& deps) {
  // Without a directory the root would land at the file system's root.
  if (!deps.config || deps.config->certsDir.empty()) throw Error("certificates: no certificates directory");
  files_ = CertFiles(deps.config->certsDir);
  devMode_ = deps.config->devMode;
  log_ = deps.log.with("module", "certificates");
  store_ = deps.store;
  bus_ = deps.bus;
  // The root must exist before the subscription is made; if creating it fails, init throws and
  // nothing is left subscribed.
  co_await async::runBlocking(pool(), [this] { ensureRootCA(); });
  if (bus_) {
    // A weak reference, so the subscription does not keep the module alive, and an event that
    // arrives after its end does nothing.
    std::weak_ptr<CertificatesModule> weak = weak_from_this();
    unsub_ = bus_->subscribe(bus::topics::kConfigChanged, [weak](const bus::Event&) {
      if (auto self = weak.lock()) self->reconcileCerts();
    });
  }
}

Task<void> CertificatesModule::start(const Context& ctx) {
  auto [loopCtx, cancel] = Context::withCancel(ctx);
  cancelLoop_ = cancel;
  // Catches up on groups removed while no subscription was there to report it.
  reconcileCerts();
  auto ex = co_await asio::this_coro::executor;
  // Counted before the spawn, so that stop waits even for a loop that has not begun to run.
  renewalLoops_->add();
  async::spawn(ex, "certificate renewal", renewalLoop(shared_from_this(), loopCtx), log_);
}

Task<void> CertificatesModule::stop(const Context&) {
  // Exchanged for null, so the destructor does not unsubscribe a second time.
  if (unsub_) std::exchange(unsub_, nullptr)();
  cancelLoop_();
  co_await renewalLoops_->wait();
}

Task<void> CertificatesModule::renewalLoop(std::shared_ptr<CertificatesModule> self, Context ctx) {
  // The wait group is held apart from the module because it is still needed after self is dropped
  // below.
  auto running = self->renewalLoops_;
  auto period = self->devMode_ ? self->opts_.devRenewalPeriod : self->opts_.renewalPeriod;
  for (;;) {
    // The sleep comes first, so the first check runs one full period after start. Cancelling the
    // context makes the sleep fail, which is the way out of the loop.
    auto slept = co_await async::attempt(async::sleep(ctx, period));
    if (!slept) break;
    // Each failure is logged where it happens.
    co_await async::attempt(async::runBlocking(self->pool(), [s = self.get()] { s->checkAndRenew(); }));
  }
  // The loop's reference goes before done() is called, so whoever waits in stop resumes when the
  // loop no longer holds the module.
  self.reset();
  running->done();
}

// ---- the root ----

std::optional<RootCA> CertificatesModule::rootCopy() const {
  std::shared_lock lock(rootMu_);
  if (rootCert_.empty() || rootKey_.empty()) return std::nullopt;
  return RootCA{rootCert_, rootKey_};
}

RootCA CertificatesModule::requireRoot() const {
  auto root = rootCopy();
  if (!root) throw Error(kErrRootNotInitialized);
  return *root;
}

// Keeps the root on disk only if both files can be read and parsed and the key belongs to the
// certificate. In all other cases a new root is made, and certificates signed by the old one then
// fail the signature test in loadServerCertFromDisk and checkAndRenew.
void CertificatesModule::ensureRootCA() {
  std::optional<std::string> cert, key;
  try {
    cert = CertFiles::read(files_.path(kRootCertFile));
    key = CertFiles::read(files_.path(kRootKeyFile));
  } catch (const std::exception&) {
    cert.reset();  // unreadable: replaced like a missing root
  }
  if (cert && key) {
    std::string problem;
    try {
      auto root = parseRootCA(*cert, *key);
      if (!keyMatches(root.cert.get(), root.key.get())) problem = "private key does not match the certificate";
    } catch (const std::exception& e) {
      problem = e.what();
    }
    if (problem.empty()) {
      std::unique_lock lock(rootMu_);
      rootCert_ = *cert;
      rootKey_ = *key;
      lock.unlock();
      log_.info("loaded existing root CA");
      return;
    }
    log_.warn("existing root CA is invalid, regenerating", {{"error", problem}});
  }
  generateAndWriteRootCA();
}

void CertificatesModule::generateAndWriteRootCA() {
  RootCA root;
  try {
    root = generateRootCA();
  } catch (const std::exception& e) {
    throw Error::wrap("Generating root CA", e);
  }
  std::string certPath = files_.path(kRootCertFile);
  // Files are written before memory changes, so if a write throws, the old root stays in use in
  // this process. A stop between the two writes leaves a key that is missing or does not match,
  // which ensureRootCA detects at the next start and replaces.
  CertFiles::writeCert(certPath, root.certPEM);
  CertFiles::writeKey(files_.path(kRootKeyFile), root.keyPEM);
  {
    std::unique_lock lock(rootMu_);
    rootCert_ = std::move(root.certPEM);
    rootKey_ = std::move(root.keyPEM);
  }
  log_.info("root CA generated", {{"path", certPath}});
}

bj::value CertificatesModule::describeRoot() const {
  std::string pem;
  {
    // Only the copy is made under the lock; parsing works on that copy.
    std::shared_lock lock(rootMu_);
    pem = rootCert_;
  }
  if (pem.empty()) throw Error(kErrRootNotInitialized);
  std::string der = firstPEMBlock(pem);
  X509Ptr cert;
  try {
    cert = parseCertificateDER(der);
  } catch (const std::exception& e) {
    throw Error::wrap("Parsing root CA", e);
  }
  return json::sorted({
      {"cert_pem", pem},
      {"cert_path", files_.path(kRootCertFile)},
      {"subject", principalFromName(X509_get_subject_name(cert.get()))},
      {"issuer", principalFromName(X509_get_issuer_name(cert.get()))},
      {"serial_number", serialHex(cert.get())},
      {"valid_start", unixSeconds(notBefore(cert.get()))},
      {"valid_expiry", unixSeconds(notAfter(cert.get()))},
      {"fingerprint", fingerprintSHA256(cert.get())},
  });
}

// ---- server certificates ----

std::optional<ServerCert> CertificatesModule::loadServerCertFromDisk(const std::string& group) const {
  // An absent file, a certificate close to expiry and an unusable pair all give nullopt. An
  // invalid group, a read error and a certificate that does not parse are thrown instead.
  requireValidGroup(group);
  std::optional<std::string> certPEM, keyPEM;
  {
    // Both reads share one lock with the writers, which replace the two files one after the other;
    // otherwise a new certificate could be read with the old key.
    std::lock_guard lock(pairMu_);
    certPEM = CertFiles::read(files_.certPath(group));
    if (!certPEM) return std::nullopt;
    keyPEM = CertFiles::read(files_.keyPath(group));
  }
  if (!keyPEM) return std::nullopt;
  X509Ptr cert = parseCertificatePEM(*certPEM);
  // With minRemaining at 30 days, for example, a certificate with 29 days left is refused. An
  // expired one has a negative remainder and is refused as well.
  if (notAfter(cert.get()) - std::chrono::system_clock::now() < opts_.minRemaining) return std::nullopt;

  // A pair of different issues, or one from a replaced root, is never served.
  std::string problem;
  try {
    KeyPtr key = parsePKCS1KeyPEM(*keyPEM);
    auto root = rootCopy();
    if (!keyMatches(cert.get(), key.get()))
      problem = "private key does not match the certificate";
    else if (root && !signedBy(cert.get(), parseCertificatePEM(root->certPEM).get()))
      problem = "not signed by the current root CA";
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    log_.warn("server cert on disk not usable", {{"domain", group}, {"error", problem}});
    return std::nullopt;
  }
  return ServerCert{std::move(*certPEM), std::move(*keyPEM)};
}

Task<ServerCert> CertificatesModule::generateAndSaveServerCert(std::string group) {
  requireValidGroup(group);
  // A local, not the parameter: g++ 12 captures coroutine parameters wrongly.
  auto work = [this, g = std::string(group)] { return generateAndSave(g); };
  co_return co_await async::runBlocking(pool(), std::move(work));
}

// Makes the key without a lock, as that is slow, then checks under pairMu_ that the root is still
// the one it signed with.
ServerCert CertificatesModule::generateAndSave(const std::string& group) {
  for (;;) {
    RootCA root = requireRoot();
    ServerCert cert;
    try {
      cert = generateServerCert(group, root.certPEM, root.keyPEM);
    } catch (const std::exception& e) {
      throw generationFailed(group, e);
    }
    {
      std::lock_guard lock(pairMu_);
      // A root replaced while the key was made: a new root's re-issue may
      // already have passed this group, so issue again.
      auto current = rootCopy();
      // Leaving the block releases the lock, so the next round makes its key unlocked too.
      if (current && current->certPEM != root.certPEM) continue;
      CertFiles::writeCert(files_.certPath(group), cert.certPEM);
      CertFiles::writeKey(files_.keyPath(group), cert.keyPEM);
    }
    log_.info("server cert generated", {{"domain", group}});
    return cert;
  }
}

Task<ServerCert> CertificatesModule::generateServerCertInMemory(std::string host) {
  // The root is copied before the work is queued, so a missing root is reported at once. Nothing
  // is written to disk, and the host is not put through the domain group check.
  RootCA root = requireRoot();
  auto work = [h = std::string(host), root = std::move(root)] { return generateServerCert(h, root.certPEM, root.keyPEM); };
  co_return co_await async::runBlocking(pool(), std::move(work));
}

// ---- renewal and clean-up ----

void CertificatesModule::checkAndRenew() {
  // The whole pass works with one copy of the root. A group that fails does not stop the others;
  // the first failure is kept and thrown at the end.
  std::optional<std::vector<std::string>> groups;
  try {
    groups = files_.certGroups();
    // A missing directory is turned into an error here, only to be logged like other read
    // failures; the pass then ends without throwing.
    if (!groups) throw Error::fromErrno("open", files_.dir(), ENOENT);
  } catch (const std::exception& e) {
    log_.error("reading certs dir", {{"error", e.what()}});
    return;
  }
  auto root = rootCopy();
  if (!root) return;
  X509Ptr rootCert;
  try {
    rootCert = parseCertificatePEM(root->certPEM);
  } catch (const std::exception&) {
    return;
  }

  std::exception_ptr firstFailure;
  for (const auto& group : *groups) {
    if (!validDomainGroup(group)) continue;
    std::optional<std::string> certPEM, keyPEM;
    {
      std::lock_guard lock(pairMu_);
      try {
        certPEM = CertFiles::read(files_.certPath(group));
      } catch (const std::exception&) {
      }
      // Without a readable certificate there is nothing to renew; it may have been removed since
      // the directory was listed.
      if (!certPEM) continue;
      try {
        keyPEM = CertFiles::read(files_.keyPath(group));
      } catch (const std::exception&) {
        // An unreadable key is re-issued like a missing one.
      }
    }
    X509Ptr cert;
    try {
      cert = parseCertificatePEM(*certPEM);
    } catch (const std::exception&) {
      // A file that does not parse as a certificate is left as it is.
      continue;
    }
    bool expiring = notAfter(cert.get()) - std::chrono::system_clock::now() < opts_.minRemaining;
    bool usablePair = false;
    if (keyPEM) {
      try {
        usablePair = keyMatches(cert.get(), parsePKCS1KeyPEM(*keyPEM).get());
      } catch (const std::exception&) {
      }
    }
    // All three must hold to keep a pair. After a root change, a certificate with plenty of time
    // left and the right key still fails signedBy and is issued again.
    if (!expiring && usablePair && signedBy(cert.get(), rootCert.get())) continue;

    log_.info("renewing cert", {{"domain", group}, {"expires", formatRFC3339(Time(notAfter(cert.get())))}});
    ServerCert renewed;
    try {
      // Generated without pairMu_, so loads of other groups are not held up; writeRenewed
      // therefore has to check the root again.
      renewed = generateServerCert(group, root->certPEM, root->keyPEM);
    } catch (const std::exception& e) {
      log_.error("renewal failed", {{"domain", group}, {"error", e.what()}});
      if (!firstFailure)
        firstFailure = std::make_exception_ptr(generationFailed(group, e));
      continue;
    }
    if (writeRenewed(group, *root, renewed, firstFailure)) notifyReissued(group);  // unlocked: it may load
  }
  if (firstFailure) std::rethrow_exception(firstFailure);
}

// Returns true only when both files were written, and only then is the listener told. If the key
// write fails after the certificate write, the new certificate stands beside the old key;
// loadServerCertFromDisk refuses that pair and the next pass issues it again.
bool CertificatesModule::writeRenewed(const std::string& group, const RootCA& root, const ServerCert& renewed,
                                      std::exception_ptr& firstFailure) {
  std::lock_guard lock(pairMu_);
  auto current = rootCopy();
  if (!current || current->certPEM != root.certPEM) return false;  // the new root's own pass re-issues it
  try {
    CertFiles::writeCert(files_.certPath(group), renewed.certPEM);
  } catch (const std::exception& e) {
    log_.error("writing renewed cert", {{"error", e.what()}});
    if (!firstFailure) firstFailure = std::current_exception();
    return false;
  }
  try {
    CertFiles::writeKey(files_.keyPath(group), renewed.keyPEM);
  } catch (const std::exception& e) {
    log_.error("writing renewed key", {{"error", e.what()}});
    if (!firstFailure) firstFailure = std::current_exception();
    return false;
  }
  return true;
}

void CertificatesModule::reconcileCerts() {
  // Without a store the wanted groups are unknown, so nothing is deleted.
  if (store_) reconcileCertsWith(store_->allDomainGroups());
}

// Deletes the certificate and key of each listed group that is not in groups; an empty list
// therefore removes them all, though not the root, which certGroups leaves out.
void CertificatesModule::reconcileCertsWith(const std::vector<std::string>& groups) {
  std::optional<std::vector<std::string>> names;
  try {
    names = files_.certGroups();
  } catch (const std::exception& e) {
    log_.warn("reading certs dir", {{"error", e.what()}});
    return;
  }
  if (!names) return;
  std::set<std::string> wanted(groups.begin(), groups.end());
  for (const auto& base : *names) {
    if (wanted.count(base)) continue;
    // Taken anew for each group and held over both removals, so a load never falls between them.
    std::lock_guard lock(pairMu_);
    try {
      CertFiles::remove(files_.certPath(base));
    } catch (const std::exception& e) {
      log_.warn("deleting orphan cert", {{"domain", base}, {"error", e.what()}});
    }
    // Tried even when removing the certificate failed, as the two failures are logged separately.
    try {
      CertFiles::remove(files_.keyPath(base));
    } catch (const std::exception& e) {
      log_.warn("deleting orphan key", {{"domain", base}, {"error", e.what()}});
    }
    log_.info("deleted orphan cert", {{"domain", base}});
  }
}

// ---- methods ----

Task<RpcResult> CertificatesModule::handleRPC(const Context&, const std::string& method, const std::string&) {
  if (method == "certificates.get-root") co_return describeRoot();
  if (method == "certificates.check-renewal") {
    co_await async::runBlocking(pool(), [this] { checkAndRenew(); });
    co_return modules::statusAnswer("ok");
  }
  if (method == "certificates.generate-root") {
    // Both steps run in one pool job and in this order: checkAndRenew compares with the root in
    // memory, so the new one must be in place first.
    co_await async::runBlocking(pool(), [this] {
      generateAndWriteRootCA();
      // Certificates of the old root must not stay in service.
      std::exception_ptr failure;
      try {
        checkAndRenew();
      } catch (...) {
        failure = std::current_exception();
      }
      // Sent even if some groups could not be re-issued, because the root has changed in any case;
      // the kept failure goes to the caller afterwards.
      notifyReissued("");
      if (failure) std::rethrow_exception(failure);
    });
    co_return modules::statusAnswer("ok");
  }
  throwUnknownMethod(method);
}

}  // namespace wendrift::modules::certificates
