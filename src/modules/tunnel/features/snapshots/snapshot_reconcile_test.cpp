// The Snapshot reconcile against the fake backend's list of active URLs.

#include <gtest/gtest.h>

#include "modules/tunnel/features/common/feature_fixture.hpp"
#include "modules/tunnel/features/snapshots/snapshot_reconcile.hpp"

namespace wendrift::tunnel::features {
namespace {

// The tests set the backend's list of active URLs, run the reconcile to its end and read the
// settings back from the store.
class SnapshotReconcileTest : public FeatureFixture {
 protected:
  configstore::Endpoint published(std::string url) {
    auto e = wendriftEndpoint(std::move(url));
    e.snapshot = configstore::SnapshotConfig{true, true, "/app", "/app/dist", "2026-01-02T03:04:05Z"};
    return e;
  }
  void activeURLs(const std::string& list) {
    // The list is JSON text put in as it stands, so callers pass the whole array with its
    // brackets.
    fake.on("GET", "/api/v1/snapshot/status", fakes::Answer::json(200, R"({"tunnel_urls":)" + list + "}"));
  }
  std::size_t statusChecks() { return fake.requests("GET", "/api/v1/snapshot/status").size(); }
  std::optional<configstore::SnapshotConfig> settings(int i) {
    return store->getService("p", "web")->endpoints.at(static_cast<std::size_t>(i)).snapshot;
  }

  std::shared_ptr<SnapshotCore> core = std::make_shared<SnapshotCore>(host, nullptr);
  SnapshotReconcile reconcile{core};
};

TEST_F(SnapshotReconcileTest, ClearsOnlyWhatTheBackendNoLongerLists) {
  putProject("p", {published("Kept.test"), published("gone.test"), published("busy.test"), wendriftEndpoint("x.test")});
  store->setEndpointSnapshotState("p", "web", 1, errorState("uploading", "old"));
  // tryAdd returns something only when a key is already taken, so the false result means busy.test
  // is now marked as being published.
  ASSERT_FALSE(core->inflight().tryAdd({urlKey("busy.test")}));
  // Kept.test is listed in another letter case, and unknown.test has no endpoint here. gone.test
  // and busy.test are both missing, but only the first may be cleared.
  activeURLs(R"(["kept.TEST","unknown.test"])");

  run(reconcile.reconcileSnapshots(Context()));
  EXPECT_EQ(settings(0)->enabled, true) << "letter case does not matter";
  configstore::SnapshotConfig off{false, true, "/app", "/app/dist", ""};
  EXPECT_EQ(settings(1), off);
  EXPECT_FALSE(store->getEndpointState("p", "web", 1).snapshot);
  EXPECT_EQ(settings(2)->enabled, true) << "a publication under way is left alone";
  EXPECT_FALSE(settings(3)) << "nothing is added";
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer " + key);
}

TEST_F(SnapshotReconcileTest, SendsNothingWithoutAKeyOrAPublishedSnapshotAndSurvivesFailures) {
  auto unfinished = published("u.test");
  // Enabled but without a time, so it does not count as published and gives no reason to ask the
  // backend.
  unfinished.snapshot->publishedAt.clear();
  putProject("p", {unfinished});
  run(reconcile.reconcileSnapshots(Context()));
  EXPECT_EQ(statusChecks(), 0u);

  putProject("p", {published("a.test")});
  setAccountKey("");
  run(reconcile.reconcileSnapshots(Context()));
  EXPECT_EQ(statusChecks(), 0u);

  setAccountKey(key);
  // A refused request and an answer that cannot be parsed must both leave the settings alone.
  for (auto answer : {fakes::Answer::json(500, R"({"message":"down"})"), fakes::Answer(200, "not json")}) {
    fake.on("GET", "/api/v1/snapshot/status", answer);
    run(reconcile.reconcileSnapshots(Context()));
    EXPECT_EQ(settings(0)->enabled, true);
  }
  // Shows that both runs did reach the backend, so the settings did not stay merely because
  // nothing was asked.
  EXPECT_EQ(statusChecks(), 2u);
}

TEST_F(SnapshotReconcileTest, ASnapshotPublishedAgainSinceTheCheckStays) {
  putProject("p", {published("a.test")});
  auto collected = reconcile.publishedSnapshots();
  ASSERT_EQ(collected.size(), 1u);
  auto again = published("a.test");
  again.snapshot->publishedAt = "2026-02-03T04:05:06Z";
  putProject("p", {again});

  // The empty set makes a.test look removed, so only the changed time of publication can keep it.
  reconcile.clearRemovedSnapshots(collected, {});
  EXPECT_EQ(settings(0), again.snapshot);
}

}  // namespace
}  // namespace wendrift::tunnel::features
