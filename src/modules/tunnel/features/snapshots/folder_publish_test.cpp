// Folder publishing against the fake backend, with the test playing the
// tunnel engine: it gives the new endpoint its URL and reports it connected
// (or failed), as the engine would once the service appears.

#include <gtest/gtest.h>

#include "modules/tunnel/features/common/feature_fixture.hpp"
#include "modules/tunnel/features/snapshots/folder_publish.hpp"
#include "modules/tunnel/features/snapshots/snapshot_methods.hpp"
#include "support/file_tree.hpp"

namespace wendrift::tunnel::features {
namespace {

using namespace std::chrono_literals;
using ::wendrift::testing::eventually;
using ::wendrift::testing::writeFile;

// A short poll lets the runs notice the test's engine reports quickly; the other options keep
// their defaults.
SnapshotOptions quickOptions() {
  SnapshotOptions o;
  o.connectPoll = 10ms;
  return o;
}

// Each run needs a second party that connects the endpoint, which engineReports plays. The run
// goes on in the background, so tests wait for its result event before they look at the store.
class FolderPublishTest : public FeatureFixture {
 protected:
  FolderPublishTest() {
    host->setModuleContext(Context());
    // 11 bytes in a single file, which is where size_bytes and file_count in the expected result
    // come from.
    writeFile(site.file("index.html"), "<h1>hi</h1>");
  }

  std::string publish(std::string params) { return callMethod(*folders, &FolderPublish::publishFolder, params); }
  std::string refusal(std::string params) {
    return methodRefusal(*folders, &FolderPublish::publishFolder, std::move(params));
  }
  // extra is pasted in before the closing brace, so it has to start with a comma.
  std::string sitePublish(const std::string& extra = "") {
    return publish(R"({"folder":")" + site.path() + R"(","setup_id":"f1")" + extra + "}");
  }
  // Plays the engine: waits for the service, then reports its endpoint.
  void engineReports(const std::string& project, const std::string& service, const std::string& url,
                     std::string_view status = models::status::kConnected, std::string error = "") {
    // A failed assertion returns from this helper only; the calling test carries on. getService
    // throws until the service is there, which counts as not yet.
    ASSERT_TRUE(eventually([&] {
      try {
        return store->getService(project, service) != nullptr;
      } catch (const std::exception&) {
        return false;
      }
    }));
    // Has to be read before the connected state is reported, because the run then changes the
    // target to the parked one.
    targetWhileReserving = store->getService(project, service)->target;
    // The URL is written first, so that the run finds it at the first look that shows the endpoint
    // as connected.
    if (!url.empty()) store->setEndpointURL(project, service, 0, url);
    models::EndpointState s;
    s.status = std::string(status);
    s.error = std::move(error);
    store->setEndpointState(project, service, 0, s);
  }
  // Returns the first result on the bus. A test that publishes more than once must clear busEvents
  // in between, or it would read the old one again.
  std::optional<std::string> result() {
    for (auto& e : publishedEvents())
      if (e.method == bus::topics::kSnapshotFolderResult) return e.params;
    return std::nullopt;
  }
  // On a timeout this records a failure and returns an empty string instead of ending the test.
  std::string awaitResult() {
    EXPECT_TRUE(eventually([&] { return result().has_value(); }));
    return result().value_or("");
  }
  bool exists(const std::string& project) { return store->getProjects().count(project) > 0; }

  ::wendrift::testing::TempDir site;
  // Declared before folders because members are initialised in that order and folders takes a copy
  // of this pointer.
  std::shared_ptr<SnapshotCore> core = std::make_shared<SnapshotCore>(host, nullptr, quickOptions());
  std::shared_ptr<FolderPublish> folders = std::make_shared<FolderPublish>(core);
  std::string targetWhileReserving;
};

TEST_F(FolderPublishTest, PublishesAFolderOnANewParkedURL) {
  store->setAllStarted(false);
  // The blanks around the name are trimmed for display, and "My Site" becomes the id "my-site".
  // The service gets the same id, as it is derived from the project's name.
  EXPECT_EQ(sitePublish(R"(,"name":"  My Site ")"), R"({"building":false,"project_id":"my-site","status":"started"})");
  // The project has to be visible to the engine even if not all projects were started before, so
  // the request starts them.
  EXPECT_EQ(startAllCalls, 1);
  engineReports("my-site", "my-site", "x.test");
  EXPECT_EQ(awaitResult(), R"({"setup_id":"f1","ok":true,"project_id":"my-site","service_id":"my-site","idx":0,)"
                           R"("url":"x.test","file_count":1,"size_bytes":11})");

  // Captured while the URL was still being reserved; by now the store holds the parked target.
  EXPECT_EQ(targetWhileReserving, kPlaceholderTarget);
  auto project = store->getProject("my-site");
  EXPECT_EQ(project->project.name, "My Site");
  const auto& service = project->project.services.at("my-site");
  EXPECT_EQ(service.name, "My Site");
  EXPECT_EQ(service.target, kParkedTarget);
  ASSERT_EQ(service.endpoints.size(), 1u);
  EXPECT_EQ(service.endpoints[0].enabled, false) << "parked";
  // A plain folder was published, so the built flag is false and the app root is empty. The filled
  // timestamp is what tells a finished publish from an interrupted one.
  configstore::SnapshotConfig want{true, false, "", site.path(), "2026-01-02T03:04:05Z"};
  EXPECT_EQ(service.endpoints[0].snapshot, want);
  EXPECT_FALSE(store->getEndpointState("my-site", "my-site", 0).snapshot);
  ASSERT_EQ(fake.uploadedSites().size(), 1u);
  EXPECT_EQ(fake.uploadedSites()[0], (std::map<std::string, std::string>{{"index.html", "<h1>hi</h1>"}}));
  EXPECT_EQ(fake.requests("POST", "/api/v1/snapshot/commit").size(), 1u);
  // The upload stage is announced before the result, so it is the first event of the run.
  EXPECT_EQ(publishedEvents().front().params, R"({"setup_id":"f1","stage":"uploading"})");
}

TEST_F(FolderPublishTest, RefusesBeforeAnythingIsMade) {
  putProject("p", {});
  // The upload never gets an answer, which keeps the first publish running and its folder and
  // project keys held while the refusals are checked.
  fake.on("POST", "/api/v1/snapshot", fakes::Answer::hanging());
  ASSERT_EQ(publish(R"({"folder":")" + site.path() + R"(","project_id":"p"})"),
            R"({"building":false,"project_id":"p","status":"started"})");
  struct Case {
    std::string params, want;
  };
  std::string upper = site.path();
  // The same path in upper case must still be recognised as the folder being published, since the
  // key ignores case.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<Case> cases = {
      {"{}", "folder is required"},
      {R"({"folder":"site"})", "Folder must be an absolute path"},
      {R"({"folder":"/x","project_id":"none"})", "Project not found"},
      {R"({"folder":")" + upper + R"("})", "A publish of this folder is already in progress."},
      {R"({"folder":"/other","project_id":"p"})", "A folder publish is already in progress for this project."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.params), c.want) << c.params;
  // Cleared only after the table: the key is checked before the project lookup and the in-flight
  // marks, so those cases would otherwise all report the missing key.
  setAccountKey("");
  EXPECT_EQ(refusal(R"({"folder":"/other"})"), "no account key is set");
  // Only "p" exists. None of the refused requests, including those without a project id, left a
  // new project behind.
  EXPECT_EQ(store->getProjects().size(), 1u);
}

TEST_F(FolderPublishTest, ProjectIdsAreMadeFromTheNameOrTheFolder) {
  struct Case {
    std::string name, folder, id, display;
  };
  // The rows depend on their order, since the projects pile up in one store. "/" has no usable
  // character and becomes "site"; "/srv/Site/" gives "Site", whose id is then taken, hence
  // "site-2"; "!!!" falls back to "site" again and is the fourth.
  const std::vector<Case> cases = {
      {"", "/", "site", "/"},
      {"", "/srv/Site/", "site-2", "Site"},
      {"site", "/x", "site-3", "site"},
      {"  My App ", "/x", "my-app", "My App"},
      {"!!!", "/x", "site-4", "!!!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folders->createFolderPublishProject(c.name, c.folder), c.id) << c.name << " " << c.folder;
    EXPECT_EQ(store->getProject(c.id)->project.name, c.display);
  }
}

TEST_F(FolderPublishTest, AFailedReservationRemovesWhatItMade) {
  struct Case {
    const char* name;
    std::string projectId;  // publish into it; empty: a new project
    std::string status, error, want;
  };
  const std::vector<Case> cases = {
      {"new project", "", "error", "edge said no", "edge said no"},
      {"new project, error without text", "", "error", "", "Couldn't reserve a public URL. Try again."},
      {"given project", "p", "error", "edge said no", "edge said no"},
  };
  for (const auto& c : cases) {
    // awaitResult returns the first result on the bus, so the one from the previous row has to go.
    busEvents.clear();
    putProject("p", {});
    std::string into = c.projectId.empty() ? "" : R"(,"project_id":")" + c.projectId + R"(")";
    ASSERT_NE(sitePublish(R"(,"name":"site")" + into), "") << c.name;
    std::string project = c.projectId.empty() ? "site" : c.projectId;
    // The service is named after its project, so in the given project "p" it is called "p" as
    // well.
    std::string service = c.projectId.empty() ? "site" : "p";
    // The project is made before the request is answered, so no waiting is needed here.
    if (c.projectId.empty()) ASSERT_TRUE(exists("site"));
    engineReports(project, service, "", c.status, c.error);
    EXPECT_EQ(awaitResult(), R"({"setup_id":"f1","ok":false,"error":")" + c.want + R"(","idx":0})") << c.name;
    // Can be checked right after the result, because the run cleans up before it emits a failure
    // of this phase.
    EXPECT_FALSE(exists("site")) << c.name;
    ASSERT_TRUE(exists("p"));
    EXPECT_EQ(store->getProject("p")->project.services.count("p"), 0u) << c.name;
    // The result is sent before the folder's key is released. Without this wait the next row,
    // which publishes the same folder, could be refused as already in progress.
    EXPECT_TRUE(eventually([&] { return !core->inflight().contains(pathKey(site.path())); })) << c.name;
  }
}

TEST_F(FolderPublishTest, ReservationTimesOutAndAFolderWithoutASiteIsRefusedEarly) {
  auto options = quickOptions();
  // Nobody plays the engine in this test, so the run waits out the whole limit; a short one keeps
  // that quick.
  options.connectLimit = 100ms;
  // Both objects are replaced, as FolderPublish keeps the core it was built with, and the options
  // live there.
  core = std::make_shared<SnapshotCore>(host, nullptr, options);
  folders = std::make_shared<FolderPublish>(core);
  ASSERT_NE(sitePublish(R"(,"name":"site")"), "");
  EXPECT_EQ(awaitResult(), R"({"setup_id":"f1","ok":false,)"
                           R"("error":"Couldn't reserve a public URL. Check your connection and try again.","idx":0})");
  EXPECT_TRUE(eventually([&] { return !exists("site"); }));

  busEvents.clear();
  ::wendrift::testing::TempDir empty;
  // The folder holds no site, so the run fails while preparing it, long before the limit matters.
  // No setup_id is sent, and the expected result has an empty one.
  ASSERT_NE(publish(R"({"folder":")" + empty.path() + R"("})"), "");
  EXPECT_EQ(awaitResult(),
            json::write(toJSON(FolderResult{"", false, std::string(kNoBuiltSite), "", "", 0, "", 0, 0})));
  // The project made for the empty folder is removed again, even though no service was ever added
  // to it.
  EXPECT_TRUE(eventually([&] { return store->getProjects().empty(); }));
}

TEST_F(FolderPublishTest, AFailedUploadLeavesTheParkedEndpointMarked) {
  // The refusal comes as a 200 answer with ok set to false, so the status code alone must not
  // count as success. Its message becomes the error text.
  fake.on("POST", "/api/v1/snapshot/commit", fakes::Answer::json(200, R"({"ok":false,"message":"quota"})"));
  ASSERT_NE(sitePublish(R"(,"name":"site")"), "");
  engineReports("site", "site", "x.test");
  // Unlike a failed reservation, this result names project, service and URL, because they stay.
  EXPECT_EQ(awaitResult(), R"({"setup_id":"f1","ok":false,"error":"quota","project_id":"site",)"
                           R"("service_id":"site","idx":0,"url":"x.test"})");
  auto e = store->getService("site", "site")->endpoints.at(0);
  EXPECT_EQ(e.enabled, false);
  // The settings were saved before the upload with an empty timestamp, and the failure must not
  // fill it in.
  configstore::SnapshotConfig unfinished{true, false, "", site.path(), ""};
  EXPECT_EQ(e.snapshot, unfinished);
  EXPECT_EQ(store->getEndpointState("site", "site", 0).snapshot, errorState("", "quota"));
}

TEST_F(FolderPublishTest, AStopDuringTheUploadIsShownAsInterruptedAtTheNextStart) {
  auto [ctx, cancel] = Context::withCancel(Context());
  host->setModuleContext(ctx);
  fake.on("POST", "/api/v1/snapshot", fakes::Answer::hanging());
  ASSERT_NE(sitePublish(R"(,"name":"site")"), "");
  engineReports("site", "site", "x.test");
  // Cancelling only once the upload request has arrived makes sure that the endpoint is parked and
  // its unfinished settings are saved.
  ASSERT_TRUE(eventually([&] { return fake.requests("POST", "/api/v1/snapshot").size() == 1; }));
  cancel();
  // The run writes its own error state before it sends the result. Waiting for the result keeps
  // that write from landing after the reset below.
  awaitResult();

  // The next start sees only what the project file kept.
  store->setEndpointSnapshotState("site", "site", 0, std::nullopt);
  // With the runtime state gone, the saved settings with their empty timestamp are all that can
  // reveal the interrupted publish.
  SnapshotMethods(core).finalizeInterruptedPublishes();
  EXPECT_EQ(store->getEndpointState("site", "site", 0).snapshot,
            errorState("", std::string(kInterruptedPublish)));
  // A publish that never finished is not listed as a snapshot.
  EXPECT_EQ(callMethod(*std::make_shared<SnapshotMethods>(core), &SnapshotMethods::list, ""), "[]");
}

}  // namespace
}  // namespace wendrift::tunnel::features
