/*
 * Checks how host names are normalised, which endpoints get routes, which route wins a lookup, and
 * how long replaced tables live. Small builders assemble projects in memory and pass them to
 * RouteTable::build, so no store is involved. Lookups are compared as short "service#idx" strings,
 * which show both the service and the endpoint chosen. The RouteCell tests depend on the order of
 * holds and releases, because the test thread's cached view itself keeps a table alive.
 */
#include "modules/proxy/route.hpp"

#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace wendrift::modules::proxy {
namespace {

using configstore::Endpoint;
using configstore::Service;

// Leaves the other fields at their defaults, which with an http target are enough to get a route;
// the tests then change one field at a time.
Endpoint local(std::string url, std::string scheme = "http") {
  Endpoint e;
  e.url = std::move(url);
  e.scheme = std::move(scheme);
  return e;
}

Service service(std::string target, std::vector<Endpoint> endpoints) {
  Service s;
  s.target = std::move(target);
  s.endpoints = std::move(endpoints);
  return s;
}

// Takes project id, then service id, and wraps each project in the shared record that build
// iterates over.
configstore::ProjectMap projects(std::map<std::string, std::map<std::string, Service>> byProject) {
  configstore::ProjectMap out;
  for (auto& [id, services] : byProject) {
    auto p = std::make_shared<configstore::LoadedProject>();
    p->id = id;
    p->project.services = std::move(services);
    out[id] = p;
  }
  return out;
}

// "service#idx" of the route found, or "-" for none.
std::string found(const RouteTable& t, const std::string& host, const std::string& scheme) {
  auto r = t.lookup(host, scheme);
  // The index is the endpoint's place in its service, with skipped endpoints counted.
  return r ? r->serviceId + "#" + std::to_string(r->endpointIdx) : "-";
}

TEST(ParseHost, RemovesPortsAndLowerCases) {
  struct Case {
    std::string host, name, group;
  };
  for (const auto& c : std::vector<Case>{
           {"App.Local:8080", "app.local", "app.local"},
           {"api.App.local", "api.app.local", "app.local"},
           {"[::1]:8443", "[::1]", "[::1]"},
           {"[::1]", "[::1]", "[::1]"},
           {"localhost", "localhost", "localhost"},
           {"localhost:3000", "localhost", "localhost"},
           {"127.0.0.1:80", "127.0.0.1", "0.1"},
           {":80", ":80", ":80"},
           {"", "", ""},
       }) {
    auto h = parseHost(c.host);
    EXPECT_EQ(h.name, c.name) << c.host;
    EXPECT_EQ(h.group, c.group) << c.host;
  }
}

TEST(RouteTable, ExactNamesWinThenTheLongestWildcardOfTheScheme) {
  // App.Local, both wildcards below it and secure.app.local share the group "app.local", so they
  // compete in one list; "*.local" sits alone in "local".
  auto table = RouteTable::build(projects({{"p",
                                            {{"exact", service("http://localhost:1", {local("App.Local")})},
                                             {"wild", service("http://localhost:2", {local("*.app.local")})},
                                             {"api", service("http://localhost:3", {local("*.API.app.local")})},
                                             {"secure", service("http://localhost:4", {local("secure.app.local", "https")})},
                                             {"tld", service("http://localhost:5", {local("*.local")})}}}}));
  struct Case {
    std::string host, scheme, want;
  };
  // For "api.app.local" both wildcards match and the 13-character base beats the 9-character one.
  // "secure.app.local" over http passes over the exact https route and falls back to the wildcard.
  // "x.local" finds nothing, since its group is "x.local" and not "local".
  for (const auto& c : std::vector<Case>{
           {"app.local", "http", "exact#0"},
           {"APP.local:8080", "http", "exact#0"},
           {"app.local", "https", "-"},
           {"x.app.local", "http", "wild#0"},
           {"y.x.app.local", "http", "wild#0"},
           {"xapp.local", "http", "-"},
           {"api.app.local", "http", "api#0"},
           {"beta.api.app.local", "http", "api#0"},
           {"secure.app.local", "https", "secure#0"},
           {"secure.app.local", "http", "wild#0"},
           {"local", "http", "tld#0"},
           {"x.local", "http", "-"},
           {"other.test", "http", "-"},
       })
    EXPECT_EQ(found(*table, c.host, c.scheme), c.want) << c.host << " " << c.scheme;
  // A table that isn't there yet gives no route rather than a crash.
  EXPECT_EQ(lookup(nullptr, "app.local", "http"), nullptr);
  EXPECT_EQ(lookup(table, "app.local", "http")->serviceId, "exact");
}

TEST(RouteTable, OnlyProxiedLocalEndpointsWithAURLGetRoutes) {
  Endpoint disabled = local("disabled.local");
  disabled.enabled = false;
  Endpoint proxyOff = local("off.local");
  proxyOff.proxy = false;
  Endpoint tunnel = local("tunnel.local");
  tunnel.provider = "wendrift";
  Endpoint cloudflare = local("cf.local");
  cloudflare.provider = "cloudflare";
  Endpoint forced = local("forced.local");
  forced.proxy = true;
  // An http target is proxied unless the endpoint turns it off, while a tcp target needs proxy set
  // to true, as "db.local" and "forced.local" show. The space in the last target's host makes it
  // unparsable, so that service gets no routes.
  auto table = RouteTable::build(projects({{"p",
                                            {{"web", service("http://localhost:3000",
                                                             {disabled, proxyOff, tunnel, cloudflare, local(""),
                                                              local("kept.local")})},
                                             {"tcp", service("tcp://localhost:5432", {local("db.local")})},
                                             {"tcpForced", service("tcp://localhost:5433", {forced})},
                                             {"broken", service("http://exa mple", {local("broken.local")})}}}}));
  std::vector<std::string> domains;
  for (const auto& [group, routes] : table->byGroup())
    for (const auto& r : routes) domains.push_back(r->domain);
  // The table goes by group and insertion order, neither of which matters here.
  std::sort(domains.begin(), domains.end());
  EXPECT_EQ(domains, (std::vector<std::string>{"forced.local", "kept.local"}));
  // Five endpoints before it were skipped, yet the index is 5 and not 0.
  EXPECT_EQ(found(*table, "kept.local", "http"), "web#5");
}

TEST(RouteTable, RoutesCarryWhatTheRequestPathNeeds) {
  Endpoint e = local("*.Shop.local", "https");
  // The last field is the enabled flag: unset counts as on, and only the explicit false turns the
  // second header off.
  e.headers = {{"X-Env", "dev {{target_host}}", "set", std::nullopt}, {"X-Off", "1", "set", false}};
  e.basicAuth = {{"ann", "secret", std::nullopt}};
  e.inspect = false;
  Endpoint second = local("shop.local");
  // Unset means inspected, which the plain route below confirms.
  second.inspect = std::nullopt;
  auto table = RouteTable::build(projects({{"proj", {{"svc", service("http://[::1]:8080/base", {e, second})}}}}));
  // The name is below the wildcard's base and the scheme is https, so the first endpoint answers;
  // "shop.local" over http gets the second.
  auto r = table->lookup("a.shop.local", "https");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->domain, "*.shop.local");
  EXPECT_TRUE(r->isWildcard);
  EXPECT_EQ(r->scheme, "https");
  EXPECT_EQ(r->targetURL.buffer(), "http://[::1]:8080/base");
  EXPECT_EQ(r->targetURL.port(), "8080");
  // The brackets belong to the URL's notation and are gone from the host used for dialling.
  EXPECT_EQ(r->targetHost, "::1");
  EXPECT_EQ(r->projectId, "proj");
  EXPECT_EQ(r->serviceId, "svc");
  EXPECT_EQ(r->endpointIdx, 0);
  // The disabled rule is still compiled and kept in its place; whoever applies the headers has to
  // skip it.
  ASSERT_EQ(r->headers.size(), 2u);
  EXPECT_EQ(r->headers[0].resolve({{"target_host", "::1"}}), "dev ::1");
  EXPECT_FALSE(r->headers[1].enabled);
  EXPECT_EQ(r->basicAuth, e.basicAuth);
  EXPECT_FALSE(r->inspect);
  auto plain = table->lookup("shop.local", "http");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->inspect);
  EXPECT_EQ(plain->scheme, "http");
  // The wildcard is grouped by its base, so it shares the list with the plain name.
  ASSERT_EQ(table->byGroup().size(), 1u);
  EXPECT_EQ(table->byGroup().begin()->first, "shop.local");
}

TEST(RouteTable, WithinAServiceTheLowerIndexWinsAndTablesSwapWhole) {
  auto first = RouteTable::build(
      projects({{"p", {{"svc", service("http://localhost:1", {local("dup.local"), local("dup.local")})}}}}));
  EXPECT_EQ(found(*first, "dup.local", "http"), "svc#0");

  RouteCell cell;
  // A new cell holds no table until the first replace, so readers must expect null.
  EXPECT_EQ(cell.load(), nullptr);
  cell.replace(first);
  auto held = cell.load();
  // No projects give an empty table, not a null one.
  cell.replace(RouteTable::build(configstore::ProjectMap{}));
  EXPECT_EQ(lookup(cell.load(), "dup.local", "http"), nullptr);
  EXPECT_EQ(found(*held, "dup.local", "http"), "svc#0");  // a reader keeps the table it loaded
}

// A thread reads the table again once it was replaced; a request that
// holds the old one keeps it, also when it lets go on another thread; and
// a new cell never passes for a dead one at the same address.
TEST(RouteCell, HoldsFollowReplacementsAndOutliveThem) {
  auto first = RouteTable::build(projects({{"p", {{"a", service("http://127.0.0.1:1", {local("a.local")})}}}}));
  auto second = RouteTable::build(projects({{"p", {{"b", service("http://127.0.0.1:2", {local("b.local")})}}}}));
  std::weak_ptr<const RouteTable> firstAlive = first;

  auto cell = std::make_unique<RouteCell>();
  // This also caches a view with a null table on this thread, which the replace below must make
  // stale.
  EXPECT_EQ(cell->hold().get(), nullptr);
  cell->replace(first);
  // From here only the cell and the views that read from it own the first table, so the weak
  // pointer tells when they let go.
  first.reset();
  std::optional<RouteCell::Held> old = cell->hold();
  EXPECT_TRUE(old->get()->find("a.local", Scheme::Http));
  // With no replacement in between, both holds share one view.
  EXPECT_EQ(cell->hold().get(), old->get());

  cell->replace(second);
  // This hold also moves the thread's own view on to the second table. Without it that view would
  // keep the first table alive and the last expiry check would fail.
  EXPECT_TRUE(cell->hold().get()->find("b.local", Scheme::Http));
  EXPECT_TRUE(old->get()->find("a.local", Scheme::Http));
  EXPECT_FALSE(firstAlive.expired());
  // The last hold on the first table ends on the other thread, and the join makes sure that has
  // happened before the check.
  std::thread([held = std::move(*old)]() mutable { RouteCell::Held gone = std::move(held); }).join();
  // Destroys a hold that was moved from and has no view left, so nothing is released twice.
  old.reset();
  EXPECT_TRUE(firstAlive.expired());

  const void* address = cell.get();
  cell.reset();
  auto again = std::make_unique<RouteCell>();
  // The allocator may or may not reuse the address, so this only notes it; the check below has to
  // pass either way.
  if (again.get() == address) SUCCEED() << "the new cell took the old one's address";
  // The thread still caches the second table from the dead cell. The new cell's version differs,
  // so the view is read afresh and comes out null.
  EXPECT_EQ(again->hold().get(), nullptr);
}

}  // namespace
}  // namespace wendrift::modules::proxy
