/*
 * Checks that endpoint states live apart from the project configuration. States are set for a
 * project that does not exist, the published JSON is compared with the stored values, and a reload
 * must leave a state alone even when its project file is gone.
 */
#include "configstore/store_fixture_test.hpp"

namespace wendrift::configstore {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, EndpointStateDefaultsAndSetters) {
  store->load();
  // Reading a key never set stores nothing and publishes nothing.
  EXPECT_EQ(store->getEndpointState("nope", "s", 0), models::EndpointState{});
  EXPECT_TRUE(takeEvents().empty());

  models::SnapshotState publishing{"publishing", "building", ""};
  // No state exists yet, so this creates one with status "idle" and a zero time. The empty third
  // snapshot field is left out of the JSON.
  store->setEndpointSnapshotState("p", "s", 0, publishing);
  EXPECT_EQ(takeEvents(),
            std::vector<std::string>{
                R"(endpoint.state.changed {"project_id":"p","service_id":"s","index":0,"state":{"status":"idle",)"
                R"("updated_at":"0001-01-01T00:00:00Z","snapshot":{"status":"publishing","stage":"building"}}})"});

  models::EndpointState connected;
  connected.status = "connected";
  connected.tunnelURL = "x.example.com";
  store->setEndpointState("p", "s", 0, connected);
  auto got = store->getEndpointState("p", "s", 0);
  EXPECT_EQ(got.status, "connected");
  EXPECT_EQ(got.snapshot, publishing);  // this setter never clears a sub-state

  store->setEndpointPolicyState("p", "s", 0, models::PolicyState{"syncing", "", "", "", ""});
  store->setEndpointPolicyState("p", "s", 0, std::nullopt);
  got = store->getEndpointState("p", "s", 0);
  EXPECT_FALSE(got.policy);
  EXPECT_EQ(got.status, "connected");
  store->setEndpointSnapshotState("p", "s", 0, std::nullopt);
  EXPECT_FALSE(store->getEndpointState("p", "s", 0).snapshot);
  // One event for the state, two for the policy and one for clearing the snapshot.
  EXPECT_EQ(takeEvents().size(), 4u);
}

TEST_F(StoreTest, ReloadLeavesStatesAlone) {
  writeFile(projectPath("p"), "services:\n  s:\n    target: http://x\n    endpoints:\n      - url: a.local\n");
  store->load();
  models::EndpointState s;
  s.status = "error";
  s.fatal = true;
  store->setEndpointState("p", "s", 0, s);
  // The reload drops the project, but its state must still be readable.
  std::filesystem::remove(projectPath("p"));
  store->reload();
  EXPECT_EQ(store->getEndpointState("p", "s", 0), s);
}

}  // namespace
}  // namespace wendrift::configstore
