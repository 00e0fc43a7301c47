/*
 * Exercises the certificates module against real PEM files: making and reusing the root, serving
 * and renewing group pairs, removing orphans and issuing in memory. The fixture gives a test its
 * own temporary directory, store, bus and memory log, and the checks then compare RPC answers,
 * files and log lines. Coroutines run on the fixture's runtime while the test thread blocks on
 * their futures, so results can be read as soon as a call returns. Group files are often planted
 * by hand, signed with the root that init left on disk, so init has to come first.
 */
#include "modules/certificates/certificates.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "configstore/store.hpp"
#include "modules/certificates/verify_test_helpers.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace wendrift::modules::certificates {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::verifiesFor;

// Counted in hours, so 30 * kDay is 720h and an hour can be added or taken off without a cast.
constexpr auto kDay = std::chrono::hours(24);

// A file that can't be opened reads as "", so a missing file shows up as a failed comparison, not
// as an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// step reads it.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Keeps the permission bits only; -1 equals no mode, so a missing file fails the check.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// Returns hours, not days, and rounds down: a certificate just issued for 10 days reads as 239h,
// not 240h. Compare it with multiples of kDay and leave room for that lost hour.
std::chrono::hours daysLeft(const std::string& certPEM) {
  X509Ptr cert = parseCertificatePEM(certPEM);
  return std::chrono::duration_cast<std::chrono::hours>(notAfter(cert.get()) - std::chrono::system_clock::now());
}

configstore::Service serviceFor(const std::string& url) {
  configstore::Service s;
  s.target = "http://localhost:3000";
  configstore::Endpoint e;
  e.url = url;
  s.endpoints.push_back(e);
  return s;
}

// Modules made with startModule are stopped in TearDown; those made with initModule alone are not,
// unless the test adds them to started.
class CertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    certsDir = tmp.file("certs");
    fs::create_directories(certsDir);
    fs::create_directories(tmp.file("projects"));
    auto cfg = std::make_shared<config::Config>();
    cfg->certsDir = certsDir;
    config = cfg;
    // Shares its bus with the modules through deps(), which is how a change made in the store
    // reaches them.
    store = std::make_shared<configstore::Store>(tmp.file("config.yml"), tmp.file("projects"), bus, Logger());
    store->load();
  }
  void TearDown() override {
    // Must come before rt.stop(): run() waits for a coroutine that the runtime executes, so with
    // the runtime gone it would wait for nothing.
    for (auto& m : started) run(m->stop(Context()));
    rt.stop();
  }

  // Built afresh for each module, so a test that swaps config or logs first affects the next
  // module and leaves earlier ones as they were.
  Deps deps() {
    Deps d;
    d.store = store;
    d.bus = bus;
    d.config = config;
    d.log = Logger(logs, {LogLevel::Debug, false, false});
    return d;
  }
  // Once this returns the root is on disk, but start has not been called, so tests trigger renewal
  // themselves.
  std::shared_ptr<CertificatesModule> initModule(CertificatesOptions opts = {}) {
    auto m = std::make_shared<CertificatesModule>(opts);
    run(m->init(Context(), deps()));
    return m;
  }
  std::shared_ptr<CertificatesModule> startModule(CertificatesOptions opts = {}) {
    auto m = initModule(opts);
    run(m->start(Context()));
    started.push_back(m);
    return m;
  }
  // Blocks the test thread until the coroutine ends and rethrows whatever it threw, which
  // failureOf relies on. Don't call it from a runtime thread: it would hold up a thread the
  // coroutine may need.
  template <class T>
  T run(Task<T> t) {
    return boost::asio::co_spawn(rt.executor(), std::move(t), boost::asio::use_future).get();
  }
  bj::value rpc(CertificatesModule& m, const std::string& method) {
    return *run(m.handleRPC(Context(), method, ""));
  }
  // Gives the exception's text, or "" when nothing was thrown, so comparing with "" tells success
  // from failure.
  std::string failureOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::string path(const std::string& name) const { return certsDir + "/" + name; }
  // A pair for group signed by the root on disk, valid for lifetime from now.
  ServerCert writeGroup(const std::string& group, std::chrono::seconds lifetime) {
    // Signs outside the module, with the root files as they are now, so nothing is logged and no
    // listener is told. Any remaining lifetime can be planted this way.
    ServerCert sc = generateServerCert(group, readFile(path("rootCA.pem")), readFile(path("rootCA.key")), lifetime);
    writeFile(path(group + ".pem"), sc.certPEM);
    writeFile(path(group + ".key"), sc.keyPEM);
    return sc;
  }
  // Both texts must be on the same line, in either order; an empty b matches any line. Only the
  // sink now in logs is searched.
  bool logged(const std::string& a, const std::string& b = "") {
    for (const auto& l : logs->lines())
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    return false;
  }

  // Declared first and so destroyed last, after the store, the bus and the modules that may still
  // refer to its executor.
  async::Runtime rt{2, 1};
  wendrift::testing::TempDir tmp;
  std::string certsDir;
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<bus::EventBus> bus = std::make_shared<bus::EventBus>();
  std::shared_ptr<configstore::Store> store;
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  // Holds a reference to each module, which counts in use_count() until the vector is cleared.
  std::vector<std::shared_ptr<CertificatesModule>> started;
};

TEST_F(CertificatesTest, InitMakesARootThatGetRootDescribesAndALaterStartReuses) {
  auto m = initModule();
  EXPECT_TRUE(logged("root CA generated", "path=" + path("rootCA.pem")));
  EXPECT_TRUE(logged("module=certificates"));
  EXPECT_EQ(modeOf(path("rootCA.pem")), 0644);
  EXPECT_EQ(modeOf(path("rootCA.key")), 0600);
  EXPECT_EQ(testing::pemType(readFile(path("rootCA.key"))), "RSA PRIVATE KEY");

  bj::value root = rpc(*m, "certificates.get-root");
  auto& o = root.as_object();
  std::vector<std::string> keys;
  for (auto& kv : o) keys.emplace_back(kv.key());
  // Compares the keys as a list, so their order in the answer is pinned along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"cert_path", "cert_pem", "fingerprint", "issuer", "serial_number",
                                            "subject", "valid_expiry", "valid_start"}));
  EXPECT_EQ(o.at("cert_pem").as_string(), readFile(path("rootCA.pem")));
  EXPECT_EQ(o.at("cert_path").as_string(), path("rootCA.pem"));
  std::string subject = json::write(o.at("subject"));
  // The root sets no locality or state; both still appear, as empty strings.
  EXPECT_EQ(subject,
            R"({"common_name":"Wendrift","country":"US","locality":"","organization_units":)"
            R"(["Local development certificates"],"organizations":["Wendrift"],"state":""})");
  EXPECT_EQ(json::write(o.at("issuer")), subject);
  std::string fp(o.at("fingerprint").as_string());
  // 31 pairs with a colon and one without make 32 bytes, the length of a SHA-256 digest.
  EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << fp;
  std::string serial(o.at("serial_number").as_string());
  // At most 32 digits, for the 16 random bytes of a serial, with no leading zeros: bytes starting
  // 00 0a give text starting with "a".
  EXPECT_TRUE(std::regex_match(serial, std::regex("0|[1-9a-f][0-9a-f]{0,31}"))) << serial;
  EXPECT_EQ(serial, serialHex(parseCertificatePEM(readFile(path("rootCA.pem"))).get()));
  auto start = o.at("valid_start").as_int64(), expiry = o.at("valid_expiry").as_int64();
  // The start is backdated by a day while the expiry counts from the time of issue, so a lifetime
  // of 3650 days spans 3651.
  EXPECT_NEAR(static_cast<double>(expiry - start), 3651.0 * 86400, 5);
  EXPECT_NEAR(static_cast<double>(start), static_cast<double>(std::time(nullptr) - 86400), 120);

  // A second module on the same directory; an equal fingerprint shows it loaded the root and did
  // not make another.
  auto again = initModule();
  EXPECT_TRUE(logged("loaded existing root CA"));
  EXPECT_EQ(rpc(*again, "certificates.get-root").as_object().at("fingerprint"), o.at("fingerprint"));
}

TEST_F(CertificatesTest, DamagedRootFilesAreReplacedBeforeAnythingIsIssued) {
  initModule();
  std::string goodCert = readFile(path("rootCA.pem")), goodKey = readFile(path("rootCA.key"));
  RootCA other = generateRootCA();
  // An absent optional means the file is not there. A lone file counts as no root and is replaced
  // without a warning; a full pair that can't be used is replaced with one.
  struct Case {
    std::string name;
    std::optional<std::string> cert, key;
    bool warns;
  };
  for (const auto& c : std::vector<Case>{
           {"key missing", goodCert, std::nullopt, false},
           {"cert missing", std::nullopt, goodKey, false},
           {"garbage cert", std::string("not a certificate"), goodKey, true},
           {"key of another root", goodCert, other.keyPEM, true},
       }) {
    fs::remove(path("rootCA.pem"));
    fs::remove(path("rootCA.key"));
    if (c.cert) writeFile(path("rootCA.pem"), *c.cert);
    if (c.key) writeFile(path("rootCA.key"), *c.key);
    // A fresh sink for each case, since the "root CA generated" line of an earlier init would
    // otherwise satisfy the check.
    logs = std::make_shared<MemorySink>();
    auto m = initModule();
    EXPECT_TRUE(logged("root CA generated")) << c.name;
    EXPECT_EQ(logged("existing root CA is invalid, regenerating"), c.warns) << c.name;
    auto root = parseRootCA(readFile(path("rootCA.pem")), readFile(path("rootCA.key")));
    EXPECT_TRUE(keyMatches(root.cert.get(), root.key.get())) << c.name;
    EXPECT_NE(readFile(path("rootCA.pem")), goodCert) << c.name;
    EXPECT_EQ(modeOf(path("rootCA.key")), 0600) << c.name;
    // Issued from the root the module holds and verified against the one on disk, so the two must
    // be the same.
    auto sc = run(m->generateAndSaveServerCert("app.local"));
    EXPECT_TRUE(verifiesFor(sc.certPEM, readFile(path("rootCA.pem")), "app.local")) << c.name;
  }
}

TEST_F(CertificatesTest, AGroupPairOnDiskIsServedOnlyWhileUsable) {
  auto m = initModule();
  ServerCert made = run(m->generateAndSaveServerCert("app.local"));
  EXPECT_TRUE(logged("server cert generated", "domain=app.local"));
  EXPECT_EQ(modeOf(path("app.local.pem")), 0644);
  EXPECT_EQ(modeOf(path("app.local.key")), 0600);
  std::string root = readFile(path("rootCA.pem"));
  EXPECT_TRUE(verifiesFor(made.certPEM, root, "app.local"));
  EXPECT_TRUE(verifiesFor(made.certPEM, root, "api.app.local"));
  auto loaded = m->loadServerCertFromDisk("app.local");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->certPEM, made.certPEM);
  EXPECT_EQ(loaded->keyPEM, made.keyPEM);
  // Looks for names that begin with ".tmp-": a finished write must leave no temporary file beside
  // the pair.
  for (auto& entry : fs::directory_iterator(certsDir))
    EXPECT_EQ(entry.path().filename().string().rfind(".tmp-", 0), std::string::npos) << entry.path();

  RootCA otherRoot = generateRootCA();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool served;
  };
  // The limit is the default minRemaining of 30 days, or 720h: 721h left is served and 719h is
  // not. The hour on either side keeps the test's own running time from deciding the result. The
  // cases share one directory, so each rewrites both files before it spoils one.
  for (const auto& c : std::vector<Case>{
           {"just over 30 days left", [&] { writeGroup("app.local", 30 * kDay + 1h); }, true},
           {"just under 30 days left", [&] { writeGroup("app.local", 30 * kDay - 1h); }, false},
           {"key missing", [&] { writeGroup("app.local", 200 * kDay); fs::remove(path("app.local.key")); }, false},
           {"certificate missing", [&] { writeGroup("app.local", 200 * kDay); fs::remove(path("app.local.pem")); }, false},
           {"key of another issue",
            [&] {
              writeGroup("app.local", 200 * kDay);
              // The second call is made for its key: a valid key from the same root, but not the
              // one in app.local's certificate.
              writeFile(path("app.local.key"), writeGroup("other.local", 200 * kDay).keyPEM);
            },
            false},
           {"signed by another root",
            [&] {
              auto sc = generateServerCert("app.local", otherRoot.certPEM, otherRoot.keyPEM);
              writeFile(path("app.local.pem"), sc.certPEM);
              writeFile(path("app.local.key"), sc.keyPEM);
            },
            false},
       }) {
    c.arrange();
    EXPECT_EQ(m->loadServerCertFromDisk("app.local").has_value(), c.served) << c.name;
  }
  // Unreadable files throw, unlike the cases above, which quietly answer with no certificate.
  writeFile(path("app.local.pem"), "garbage");
  writeFile(path("app.local.key"), "garbage");
  EXPECT_EQ(failureOf([&] { m->loadServerCertFromDisk("app.local"); }), "Invalid PEM data");
}

TEST_F(CertificatesTest, OnlyWellFormedGroupsBecomeFileNames) {
  auto m = initModule();
  // A group is used as a file name, so separators, dots that lead, trail or double, and capitals
  // are refused, as is "rootCA", which would name the root's own files. The length given with
  // "a\0b" keeps the embedded NUL, where a plain literal would end at "a".
  for (std::string bad : std::vector<std::string>{"", "../escape", "a/b.local", "App.local", "rootCA", ".hidden", "a..b", "a.local.",
                          std::string("a\0b", 3), "*.app.local", "[::1]"}) {
    EXPECT_EQ(failureOf([&] { m->loadServerCertFromDisk(bad); }).rfind("Invalid domain group", 0), 0u) << bad;
    EXPECT_EQ(failureOf([&] { run(m->generateAndSaveServerCert(bad)); }).rfind("Invalid domain group", 0), 0u)
        << bad;
  }
  // Just the two root files: no refused name has written anything.
  EXPECT_EQ(std::distance(fs::directory_iterator(certsDir), fs::directory_iterator()), 2);
  EXPECT_FALSE(fs::exists(tmp.file("escape.pem")));
  // Nothing is on disk for these, so an accepted name means an empty answer and no exception.
  for (std::string good : {"localhost", "app.local", "my-app_1.test"})
    EXPECT_NO_THROW(m->loadServerCertFromDisk(good)) << good;
}

TEST_F(CertificatesTest, CheckRenewalReissuesWhatWouldNotBeServedAndLeavesTheRest) {
  auto m = initModule();
  std::vector<std::string> told;
  std::mutex toldMu;
  // Runs on a pool thread, hence the lock. The load needs the pair's files, so a module that
  // called its listener while still holding pairMu_ would hang here.
  m->setReissueListener([&](const std::string& g) {
    // As the proxy does: the new pair is complete and loadable from here.
    EXPECT_TRUE(m->loadServerCertFromDisk(g)) << g;
    std::lock_guard lock(toldMu);
    told.push_back(g);
  });
  // One group for each outcome: old.local is under the 30 day limit and nokey.local lacks its key,
  // so both are due; fresh.local and edge.local are not, and junk.local can't be parsed.
  writeGroup("old.local", 10 * kDay);
  ServerCert fresh = writeGroup("fresh.local", 200 * kDay);
  writeGroup("edge.local", 30 * kDay + 1h);
  writeGroup("nokey.local", 200 * kDay);
  fs::remove(path("nokey.local.key"));
  writeFile(path("junk.local.pem"), "junk");

  EXPECT_EQ(json::write(rpc(*m, "certificates.check-renewal")), R"({"status":"ok"})");
  std::string root = readFile(path("rootCA.pem"));
  for (std::string g : {"old.local", "nokey.local"}) {
    auto sc = m->loadServerCertFromDisk(g);
    ASSERT_TRUE(sc) << g;
    // nokey.local was planted with 200 days, so more than 364 proves a new certificate and not
    // just a restored key.
    EXPECT_GT(daysLeft(sc->certPEM), 364 * kDay) << g;
    EXPECT_TRUE(verifiesFor(sc->certPEM, root, g)) << g;
    EXPECT_EQ(modeOf(path(g + ".key")), 0600) << g;
    EXPECT_TRUE(logged("renewing cert", "domain=" + g)) << g;
  }
  EXPECT_EQ(readFile(path("fresh.local.pem")), fresh.certPEM);
  EXPECT_LT(daysLeft(readFile(path("edge.local.pem"))), 31 * kDay);
  // A certificate that can't be parsed is left as it is and doesn't make the call fail.
  EXPECT_EQ(readFile(path("junk.local.pem")), "junk");
  // Only re-issued groups are reported, here in alphabetical order.
  EXPECT_EQ(told, (std::vector<std::string>{"nokey.local", "old.local"}));
}

TEST_F(CertificatesTest, CheckRenewalAnswersAFailedRenewal) {
  auto m = initModule();
  writeGroup("stuck.local", 10 * kDay);
  // The file has to go first, as a directory can't be created where a file stands.
  fs::remove(path("stuck.local.key"));
  fs::create_directories(path("stuck.local.key/blocker"));  // a key can't replace a non-empty directory
  // The write fails on a pool thread, yet the error must come back to the RPC caller.
  EXPECT_NE(failureOf([&] { rpc(*m, "certificates.check-renewal"); }), "");
  EXPECT_TRUE(logged("writing renewed key"));
}

TEST_F(CertificatesTest, RenewalLoopRunsEveryPeriodOfItsModeUntilStopped) {
  // Keeps loop.local configured, so its pair isn't removed as an orphan.
  store->addProject("p", "P", "", {{"web", serviceFor("loop.local")}});
  for (bool dev : {false, true}) {
    // The shared config is const, so a changed copy takes its place and startModule passes it on
    // through deps().
    auto cfg = std::make_shared<config::Config>(*config);
    cfg->devMode = dev;
    config = cfg;
    // Only the period of the mode under test is cut to 20ms. The other stays at 12 hours or one
    // minute, so a loop that picked the wrong one would renew far too late.
    CertificatesOptions opts;
    (dev ? opts.devRenewalPeriod : opts.renewalPeriod) = 20ms;
    auto m = startModule(opts);
    writeGroup("loop.local", 10 * kDay);
    EXPECT_TRUE(wendrift::testing::eventually([&] { return daysLeft(readFile(path("loop.local.pem"))) > 300 * kDay; }))
        << "dev " << dev;
    run(m->stop(Context()));
    // Drops the fixture's reference, leaving m as the only expected owner, and keeps TearDown from
    // stopping the module again.
    started.clear();
    EXPECT_EQ(m.use_count(), 1) << "the renewal loop outlived stop, dev " << dev;
  }
}

TEST_F(CertificatesTest, GroupsNoLongerConfiguredAreDeleted) {
  auto m = initModule();
  // Endpoints map to groups in lower case and without deeper labels: "App.Local" keeps app.local,
  // and "*.api.other.local" keeps other.local.
  store->addProject("p", "P", "", {{"web", serviceFor("App.Local")}, {"api", serviceFor("*.api.other.local")}});
  writeGroup("app.local", 200 * kDay);
  writeGroup("other.local", 200 * kDay);
  writeGroup("gone.local", 200 * kDay);
  // A key alone doesn't count as a group, so the cleanup leaves it in place.
  writeFile(path("lonely.local.key"), "key without certificate");
  // Started only now, so that the cleanup at start finds the planted files.
  run(m->start(Context()));
  started.push_back(m);
  EXPECT_TRUE(logged("deleted orphan cert", "domain=gone.local"));
  EXPECT_FALSE(fs::exists(path("gone.local.pem")));
  EXPECT_FALSE(fs::exists(path("gone.local.key")));
  for (std::string kept : {"app.local.pem", "app.local.key", "other.local.pem", "lonely.local.key", "rootCA.pem",
                           "rootCA.key"})
    EXPECT_TRUE(fs::exists(path(kept))) << kept;

  // The files are checked straight afterwards without waiting, so the module's handler has to
  // finish inside this call.
  store->removeProject("p");  // publishes config.changed
  for (std::string gone : {"app.local.pem", "app.local.key", "other.local.pem", "other.local.key"})
    EXPECT_FALSE(fs::exists(path(gone))) << gone;
  EXPECT_TRUE(fs::exists(path("rootCA.pem")));
  EXPECT_TRUE(fs::exists(path("rootCA.key")));

  // With the directory gone, a configuration change must pass without a new log line.
  fs::remove_all(certsDir);
  auto before = logs->lines().size();
  bus->publish(bus::topics::kConfigChanged);
  EXPECT_EQ(logs->lines().size(), before);
}

TEST_F(CertificatesTest, GenerateRootReplacesTheRootAndReissuesItsCertificates) {
  auto m = initModule();
  std::vector<std::string> told;
  m->setReissueListener([&](const std::string& g) { told.push_back(g); });
  run(m->generateAndSaveServerCert("app.local"));
  std::string oldRoot = readFile(path("rootCA.pem"));
  // Copied to a std::string because the JSON answer is a temporary that ends with this statement.
  std::string oldSerial(rpc(*m, "certificates.get-root").as_object().at("serial_number").as_string());

  EXPECT_EQ(json::write(rpc(*m, "certificates.generate-root")), R"({"status":"ok"})");
  std::string newRoot = readFile(path("rootCA.pem"));
  EXPECT_NE(newRoot, oldRoot);
  EXPECT_NE(rpc(*m, "certificates.get-root").as_object().at("serial_number").as_string(), oldSerial);
  auto sc = m->loadServerCertFromDisk("app.local");
  ASSERT_TRUE(sc);
  EXPECT_TRUE(verifiesFor(sc->certPEM, newRoot, "app.local"));
  EXPECT_FALSE(verifiesFor(sc->certPEM, oldRoot, "app.local"));
  // The group is reported first and the empty name last, once the group's new pair is in place.
  // The first issue above is absent: making a new pair on request isn't reported.
  EXPECT_EQ(told, (std::vector<std::string>{"app.local", ""}));
}

TEST_F(CertificatesTest, DeepHostsAreIssuedInMemoryAndOtherNamesFail) {
  auto m = initModule();
  ServerCert sc = run(m->generateServerCertInMemory("x.y.app.local"));
  EXPECT_TRUE(verifiesFor(sc.certPEM, readFile(path("rootCA.pem")), "x.y.app.local"));
  // Covered by the wildcard "*.x.y.app.local" that is issued along with the host itself.
  EXPECT_TRUE(verifiesFor(sc.certPEM, readFile(path("rootCA.pem")), "z.x.y.app.local"));
  EXPECT_EQ(std::distance(fs::directory_iterator(certsDir), fs::directory_iterator()), 2);
  EXPECT_EQ(failureOf([&] { rpc(*m, "certificates.nope"); }), "Unknown method: certificates.nope");

  // Never initialized, so it holds no root: describing it and both ways of issuing must fail with
  // the same error.
  auto empty = std::make_shared<CertificatesModule>();
  EXPECT_EQ(failureOf([&] { rpc(*empty, "certificates.get-root"); }), "Root CA not initialized");
  EXPECT_EQ(failureOf([&] { run(empty->generateServerCertInMemory("a.local")); }), "Root CA not initialized");
  EXPECT_EQ(failureOf([&] { run(empty->generateAndSaveServerCert("a.local")); }), "Root CA not initialized");
}

}  // namespace
}  // namespace wendrift::modules::certificates
