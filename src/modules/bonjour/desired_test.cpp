/*
 * Checks how endpoints become announcements, in two layers. The Announcement tests pass hand-built
 * services and configuration straight to the planning and stamp functions, with no store involved.
 * The DesiredFromStore fixture loads a real store from a temporary directory, so its test covers
 * the walk over projects, the filters and the lookup by reference.
 */
#include "modules/bonjour/desired.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "bus/bus.hpp"
#include "configstore/store.hpp"

namespace wendrift::modules::bonjour {
namespace {

namespace cs = wendrift::configstore;
namespace fs = std::filesystem;

cs::Endpoint local(std::string url, std::string scheme = "http") {
  cs::Endpoint e;
  e.url = std::move(url);
  e.scheme = std::move(scheme);
  return e;
}

TEST(Announcement, PortTypeAndAddressesByTarget) {
  cs::DaemonConfig cfg;
  // Only the HTTPS listener is configured, so https cases expect 8443 while plain http cases fall
  // back to 80.
  cfg.proxyHttps = cs::ProxyConfig{true, 8443};
  struct Case {
    const char* what;
    std::string target;
    cs::Endpoint endpoint;
    AnnouncePlan want;
    std::string stamp;
  } cases[] = {
      {"proxied http, no listener port", "http://localhost:3000", local("shop.local"), {"shop", "_http._tcp", 80, ""},
       "shop.local|http|80"},
      {"proxied https uses the HTTPS listener", "http://localhost:3000", local("shop.local", "https"),
       {"shop", "_http._tcp", 8443, ""}, "shop.local|https|8443"},
      {"unproxied tcp target on another host", "tcp://192.168.1.20:5432", local("db.local"),
       {"db", "_tcp._tcp", 5432, "192.168.1.20"}, "db.local|http|tcp://192.168.1.20:5432|noproxy"},
      {"unproxied loopback target keeps the host's addresses", "http://localhost:3000",
       [] {
         auto e = local("app.local");
         // Without this the localhost target would be proxied, as in the first case, and port 3000
         // would never be announced.
         e.proxy = false;
         return e;
       }(),
       {"app", "_http._tcp", 3000, ""}, "app.local|http|http://localhost:3000|noproxy"},
      {"tcp target without a port takes the proxy port", "tcp://db.lan", local("db.local", "https"),
       {"db", "_tcp._tcp", 8443, "db.lan"}, "db.local|https|tcp://db.lan|noproxy"},
  };
  for (const auto& c : cases) {
    cs::Service svc{"svc", c.target, {c.endpoint}};
    // The URL doubles as the domain here, which works because the URLs in the table are already
    // lower case.
    auto got = planAnnouncement(c.endpoint.url, svc, c.endpoint, cfg);
    EXPECT_EQ(got.instance, c.want.instance) << c.what;
    EXPECT_EQ(got.type, c.want.type) << c.what;
    EXPECT_EQ(got.port, c.want.port) << c.what;
    EXPECT_EQ(got.targetHost, c.want.targetHost) << c.what;
    EXPECT_EQ(configStamp(svc, c.endpoint, cfg), c.stamp) << c.what;
  }
}

TEST(Announcement, StampKeepsTheURLAsStored) {
  cs::DaemonConfig cfg;
  auto e = local("Shop.Local", "https");
  cs::Service svc{"svc", "http://localhost:3000", {e}};
  // The stamp keeps the stored capitals although buildDesired lower-cases its key, and 443 is the
  // fallback for an absent HTTPS listener.
  EXPECT_EQ(configStamp(svc, e, cfg), "Shop.Local|https|443");
}

class DesiredFromStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("wd-bonjour-" + std::to_string(::getpid()));
    // Process ids are reused, so a directory left by an aborted run is cleared before the store
    // loads.
    fs::remove_all(dir);
    fs::create_directories(dir / "projects");
    store = std::make_shared<cs::Store>((dir / "config.yml").string(), (dir / "projects").string(),
                                        std::make_shared<bus::EventBus>(), Logger());
    store->load();
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  std::shared_ptr<cs::Store> store;
};

TEST_F(DesiredFromStore, OnlyEnabledLocalDotLocalNamesAndWildcardsApart) {
  auto disabled = local("off.local");
  disabled.enabled = false;
  auto tunnel = local("tun.local");
  tunnel.provider = "wendrift";
  // Positions matter below: "Shop.Local" is 0, the wildcard is 4 and the empty URL is 5.
  std::vector<cs::Endpoint> endpoints{local("Shop.Local"), disabled,        tunnel,
                                      local("shop.example"), local("*.Wild.local"), local("")};
  store->addProject("p1", "P1", "", {{"web", cs::Service{"web", "http://localhost:3000", endpoints}}});
  // A second project claims the same name in other letter case, so the single entry expected below
  // also proves that duplicates merge.
  store->addProject("p2", "P2", "", {{"web", cs::Service{"web", "http://localhost:4000", {local("shop.local")}}}});

  auto desired = buildDesired(*store);
  // The winner's reference is not checked, only that one entry remains under the lower-cased name.
  ASSERT_EQ(desired.size(), 1u);
  EXPECT_EQ(desired.begin()->first, "shop.local");
  EXPECT_EQ(desired.begin()->second.domain, "shop.local");

  auto wild = buildWildcardEntries(*store);
  ASSERT_EQ(wild.size(), 1u);
  EXPECT_EQ(wild[0].domainGroup, "wild.local");
  // Index 4 is the place in the full endpoint list; entries that were filtered out still count.
  EXPECT_EQ(wild[0].ref, (EndpointRef{"p1", "web", 4}));

  EXPECT_EQ(endpointConfigStamp(*store, {"p1", "web", 0}), "Shop.Local|http|80");
  // Six endpoints make 5 the last valid index, so 6 tests the bound exactly.
  EXPECT_EQ(endpointConfigStamp(*store, {"p1", "web", 6}), "");
  EXPECT_EQ(endpointConfigStamp(*store, {"p1", "nope", 0}), "");
}

}  // namespace
}  // namespace wendrift::modules::bonjour
