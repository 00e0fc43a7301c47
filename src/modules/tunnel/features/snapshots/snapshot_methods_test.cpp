// Publishing on an existing public URL against the fake backend: the
// refusals in their order, the publication and what it saves, the failures
// it shows, removal, the list and the marks left by an interrupted run.

#include <gtest/gtest.h>

#include "modules/tunnel/features/common/feature_fixture.hpp"
#include "modules/tunnel/features/snapshots/snapshot_methods.hpp"
#include "support/file_tree.hpp"

namespace wendrift::tunnel::features {
namespace {

using ::wendrift::testing::eventually;
using ::wendrift::testing::writeFile;
using Handler = Task<RpcResult> (SnapshotMethods::*)(Context, std::string);

// Each test gets a temporary site folder and a SnapshotMethods on a SnapshotCore over the
// fixture's host. Publications run on after the call has answered, so the tests wait with
// eventually before they look at the requests, the store or the events.
class SnapshotMethodsTest : public FeatureFixture {
 protected:
  // The two files hold 11 and 6 bytes, which is where file_count 2 and size_bytes 17 in the
  // expected requests and events come from. Changing either text changes those numbers.
  SnapshotMethodsTest() {
    host->setModuleContext(Context());
    writeFile(site.file("index.html"), "<h1>hi</h1>");
    writeFile(site.file("css/app.css"), "body{}");
  }

  std::string call(Handler h, std::string params) { return callMethod(*methods, h, std::move(params)); }
  std::string refusal(Handler h, std::string params, std::string* code = nullptr) {
    return methodRefusal(*methods, h, std::move(params), code);
  }
  // Reads the store anew on each call, so it shows what a publication has saved by then. The at()
  // throws on a wrong index instead of reading past the endpoints.
  configstore::Endpoint endpointAt(int i, const std::string& project = "p") {
    return store->getService(project, "web")->endpoints.at(static_cast<std::size_t>(i));
  }
  // The running or failed mark of a publication, kept in the endpoint's state and not in the
  // settings that endpointAt returns. Empty means that no publication is under way and no failure
  // is shown.
  std::optional<models::SnapshotState> subState(int i = 0) { return store->getEndpointState("p", "web", i).snapshot; }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& n : publishedEvents()) out.push_back(n.method + " " + n.params);
    return out;
  }
  // True for a failed result as well as a good one, and for one left from an earlier publication.
  // A test that publishes repeatedly must clear busEvents before it waits on this again.
  bool resultPublished() {
    for (auto& e : publishedEvents())
      if (e.method == bus::topics::kSnapshotFolderResult) return true;
    return false;
  }
  // Publishes the site folder on a.test with a setup id and waits for the result.
  void publishSite() {
    // The setup id is what makes the publication send events, so the wait below depends on it. A
    // failed ASSERT here leaves only this helper, and the calling test still goes on.
    ASSERT_EQ(call(&SnapshotMethods::publish, R"({"url":"a.test","folder":")" + site.path() + R"(","setup_id":"s1"})"),
              R"({"status":"started"})");
    ASSERT_TRUE(eventually([&] { return resultPublished(); }));
  }

  ::wendrift::testing::TempDir site;
  // Must stay above methods: members are initialised in the order they are declared, and methods
  // is built from core.
  std::shared_ptr<SnapshotCore> core = std::make_shared<SnapshotCore>(host, nullptr);
  std::shared_ptr<SnapshotMethods> methods = std::make_shared<SnapshotMethods>(core);
};

// Each case fails one check later than the checks already covered: the shape of the parameters,
// the lookup, quick tunnels, the provider, the protocol, a missing URL, Basic Auth and last the
// folder.
TEST_F(SnapshotMethodsTest, PublishRefusesInOrder) {
  auto quick = wendriftEndpoint("q.test");
  auto local = wendriftEndpoint("l.test");
  local.provider = "cloudflare";
  auto tcp = wendriftEndpoint("t.test");
  tcp.protocol = "tcp";
  auto noURL = wendriftEndpoint("");
  auto locked = wendriftEndpoint("b.test");
  // The third value is left unset here and is false for o.test. Unset counts as switched on, so
  // b.test is refused for Basic Auth while o.test gets past that check to the folder.
  locked.basicAuth = {{"u", "p", std::nullopt}};
  auto unlocked = wendriftEndpoint("o.test");
  unlocked.basicAuth = {{"u", "p", false}};
  // The order gives the idx values used below: 0 is the other provider, 1 is tcp, 2 has no URL, 3
  // is b.test and 4 is o.test.
  putProject("p", {local, tcp, noURL, locked, unlocked});
  putProject("_quick_x", {quick});
  // Starts with a comma because it is appended to an object that is still open, giving
  // {"url":"o.test","folder":"site"}.
  const std::string rel = R"(,"folder":"site")";

  struct Case {
    std::string params, want, code;
  };
  // Index 9 in the quick project gets the range message and not the quick tunnel one, which pins
  // the lookup before the check on the kind of tunnel.
  const std::vector<Case> cases = {
      {"[1]", "Invalid params: json: cannot unmarshal array into params object", ""},
      {R"({"url":"https://NOPE.test/x"})", R"(No Public URL matching "https://NOPE.test/x")", ""},
      {R"({"project_id":"p","service_id":"web","idx":9})", "Endpoint index out of range", ""},
      {R"({"project_id":"none","service_id":"web"})", "Project not found", ""},
      {R"({"project_id":"_quick_x","service_id":"web","idx":9})", "Endpoint index out of range", ""},
      {R"({"url":"q.test"})",
       "Quick tunnels are temporary, so a Snapshot on one would never serve: the URL is released when the tunnel "
       "stops. Publish a lasting Public URL instead: 'wendrift snapshot publish <folder>'.",
       ""},
      {R"({"project_id":"p","service_id":"web","idx":0})", "Snapshot requires a Wendrift tunnel endpoint", ""},
      {R"({"project_id":"p","service_id":"web","idx":1})", "Snapshot requires an HTTP endpoint", ""},
      {R"({"project_id":"p","service_id":"web","idx":2})",
       "Endpoint has no Public URL yet. Connect it once before publishing a Snapshot.", ""},
      {R"({"url":"b.test"})",
       "Basic Auth is checked on this device, so it can't protect a Snapshot served from Wendrift's servers. Protect "
       "this URL with Access instead, or disable Basic Auth.",
       "snapshot_basic_auth"},
      {R"({"url":"o.test")" + rel + "}", "Snapshot folder must be an absolute path", ""},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a code from an earlier refusal cannot carry over. Only the Basic
    // Auth refusal is expected to have one.
    std::string code;
    EXPECT_EQ(refusal(&SnapshotMethods::publish, c.params, &code), c.want) << c.params;
    EXPECT_EQ(code, c.code) << c.params;
  }
  // Every refusal has to come before the first request, or the backend would hold a Snapshot that
  // was never going to be uploaded.
  EXPECT_TRUE(fake.requests("POST", "/api/v1/snapshot").empty());
}

TEST_F(SnapshotMethodsTest, PublishesAChosenFolderAndSavesItsSettings) {
  putProject("p", {wendriftEndpoint("a.test")});
  publishSite();

  ASSERT_EQ(fake.uploadedSites().size(), 1u);
  ASSERT_TRUE(fake.uploadedSites()[0]);
  // Paths are relative to the published folder and keep their subfolder, so the site's own links
  // to css/app.css still work.
  std::map<std::string, std::string> files{{"css/app.css", "body{}"}, {"index.html", "<h1>hi</h1>"}};
  EXPECT_EQ(*fake.uploadedSites()[0], files);
  auto create = fake.requests("POST", "/api/v1/snapshot");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].body, R"({"file_count":2,"size_bytes":17,"tunnel_url":"a.test"})");
  EXPECT_EQ(fake.requests("POST", "/api/v1/snapshot/commit").at(0).body, R"({"tunnel_url":"a.test","version":"v1"})");

  // In order: enabled, managed, app root, folder and time of publication. A chosen folder is not
  // managed and has no app root.
  configstore::SnapshotConfig want{true, false, "", site.path(), "2026-01-02T03:04:05Z"};
  EXPECT_EQ(endpointAt(0).snapshot, want);
  EXPECT_FALSE(subState());
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(snapshot.folder.progress {"setup_id":"s1","stage":"uploading"})",
                          R"(snapshot.folder.result {"setup_id":"s1","ok":true,"project_id":"p","service_id":"web",)"
                          R"("idx":0,"url":"a.test","file_count":2,"size_bytes":17})"}));

  // Without a folder the kept one is published again; the new time is saved.
  fake.on("POST", "/api/v1/snapshot/commit", fakes::Answer::json(200, R"({"ok":true})"));
  // Neither idx nor folder is given: endpoint 0 is taken, and its folder comes from the saved
  // settings. The commit answer set above has no captured_at, so the saved time has to come from
  // elsewhere and still parse as RFC 3339.
  ASSERT_EQ(call(&SnapshotMethods::publish, R"({"project_id":"p","service_id":"web"})"), R"({"status":"started"})");
  // There is no result event to wait for without a setup id, so the second upload and the cleared
  // state stand in for it. The saved time is awaited on its own below.
  ASSERT_TRUE(eventually([&] { return fake.uploadedSites().size() == 2 && !subState(); }));
  ASSERT_TRUE(eventually([&] { return endpointAt(0).snapshot->publishedAt != want.publishedAt; }));
  EXPECT_TRUE(parseRFC3339(endpointAt(0).snapshot->publishedAt));
  // The two events are those of the first publication, as the list was not cleared in between.
  EXPECT_EQ(events().size(), 2u) << "no events without a setup id";
}

// A failure must show in two places, the endpoint's state and the result event, and must leave no
// settings on an endpoint that had none.
TEST_F(SnapshotMethodsTest, FailuresEndInTheSubStateAndTheResult) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Either empty or starting with a comma, since it is put in behind the setup id.
    std::string params;  // besides the url and setup id
    std::string stage, error;
  };
  const std::vector<Case> cases = {
      {"refused commit",
       [&] { fake.on("POST", "/api/v1/snapshot/commit", fakes::Answer::json(200, R"({"ok":false,"message":"nope"})")); },
       R"(,"folder":")" + site.path() + R"(")", "uploading", "nope"},
      {"no built site", [] {}, R"(,"folder":"/nonexistent-folder")", "uploading", std::string(kNoBuiltSite)},
      {"managed without an app root", [] {}, "", "building",
       "Could not locate the app serving this endpoint. Choose a folder instead."},
  };
  for (const auto& c : cases) {
    // Puts the good commit answer back before each case, so the refusal set by the first one does
    // not reach the others. It has to come before arrange, which may replace it.
    fake.on("POST", "/api/v1/snapshot/commit",
            fakes::Answer::json(200, R"({"ok":true,"captured_at":"2026-01-02T03:04:05Z"})"));
    c.arrange();
    putProject("p", {wendriftEndpoint("a.test")});
    // Without this, the result of the case before would end the wait at once and be compared as
    // this case's result.
    busEvents.clear();
    ASSERT_EQ(call(&SnapshotMethods::publish, R"({"url":"a.test","setup_id":"s")" + c.params + "}"),
              R"({"status":"started"})")
        << c.name;
    ASSERT_TRUE(eventually([&] { return resultPublished(); })) << c.name;
    // The stage tells which way the publication went: with a folder it fails while uploading,
    // without one it is managed and fails while building.
    EXPECT_EQ(subState(), errorState(c.stage, c.error)) << c.name;
    auto result = publishedEvents().back().params;
    // The expected text goes through the same toJSON, so only the values are checked here. Both
    // counts are 0 on failure, even in the refused commit where files had been uploaded.
    EXPECT_EQ(result, json::write(toJSON(FolderResult{"s", false, c.error, "p", "web", 0, "a.test", 0, 0})))
        << c.name;
    EXPECT_FALSE(endpointAt(0).snapshot) << c.name;
  }
}

// The create request never gets its answer, so the publication stays in its upload stage for the
// whole test and no check depends on timing.
TEST_F(SnapshotMethodsTest, OnePublicationPerURLAndNoRemovalDuringIt) {
  putProject("p", {wendriftEndpoint("a.test")});
  fake.on("POST", "/api/v1/snapshot", fakes::Answer::hanging());
  ASSERT_EQ(call(&SnapshotMethods::publish, R"({"url":"a.test","folder":")" + site.path() + R"("})"),
            R"({"status":"started"})");
  // Checked without waiting: the mark is already set when the call answers.
  EXPECT_EQ(subState(), publishingState("uploading"));
  // Written in capitals to show that the same URL in another letter case counts as the same
  // publication.
  EXPECT_EQ(refusal(&SnapshotMethods::publish, R"({"url":"A.TEST","folder":")" + site.path() + R"("})"),
            "A Snapshot publish is already in progress for this endpoint");
  EXPECT_EQ(refusal(&SnapshotMethods::remove, R"({"url":"a.test"})"),
            "A Snapshot publish is in progress for this endpoint. Try again when it finishes.");
  // A first publication is listed while it runs, though nothing is saved yet. It therefore has no
  // mode, source or published_at.
  EXPECT_EQ(call(&SnapshotMethods::list, ""),
            R"([{"url":"a.test","service":"p/web","serving":"none","stale":false,"building":true}])");
}

TEST_F(SnapshotMethodsTest, RemoveSwitchesTheSnapshotOff) {
  auto published = wendriftEndpoint("a.test");
  published.snapshot = configstore::SnapshotConfig{true, true, "/app", "/app/dist", "2026-01-02T03:04:05Z"};
  putProject("p", {published, wendriftEndpoint("b.test")});
  // b.test has no Snapshot settings, only the mark of an old failure. Removal must clear that mark
  // too.
  store->setEndpointSnapshotState("p", "web", 1, errorState("", "old"));

  EXPECT_EQ(call(&SnapshotMethods::remove, R"({"url":"a.test"})"), R"({"status":"ok"})");
  // Only the enabled flag and the time are reset. The managed flag, app root and folder stay as
  // they were.
  configstore::SnapshotConfig off{false, true, "/app", "/app/dist", ""};
  EXPECT_EQ(endpointAt(0).snapshot, off);
  EXPECT_EQ(fake.requests("DELETE", "/api/v1/snapshot").at(0).body, R"({"tunnel_url":"a.test"})");

  // Without a key the removal is local only and still answers ok. It must not create switched-off
  // settings on an endpoint that had none.
  setAccountKey("");
  EXPECT_EQ(call(&SnapshotMethods::remove, R"({"project_id":"p","service_id":"web","idx":1})"), R"({"status":"ok"})");
  EXPECT_FALSE(endpointAt(1).snapshot);
  EXPECT_FALSE(subState(1));
  EXPECT_EQ(fake.requests("DELETE", "/api/v1/snapshot").size(), 1u) << "nothing sent without an account key";

  setAccountKey(key);
  fake.on("DELETE", "/api/v1/snapshot", fakes::Answer::json(500, R"({"message":"down"})"));
  // a.test is already switched off by now, yet the backend is asked again and its error message
  // becomes the refusal.
  EXPECT_EQ(refusal(&SnapshotMethods::remove, R"({"url":"a.test"})"), "down");
}

TEST_F(SnapshotMethodsTest, ListShowsPublishedSnapshotsInURLOrder) {
  EXPECT_EQ(call(&SnapshotMethods::list, ""), "[]");
  auto manual = wendriftEndpoint("z.test");
  // The years stand for after and before the site files were written just now: 2200 is newer than
  // the files and so not stale, while 2000 below is older and so stale.
  manual.snapshot = configstore::SnapshotConfig{true, false, "", site.path(), "2200-01-01T00:00:00Z"};
  auto managed = wendriftEndpoint("m.test");
  // The app root does not exist, so there is no newer file to find and the entry is not stale
  // despite its old time.
  managed.snapshot = configstore::SnapshotConfig{true, true, "/nonexistent-app", "/out", "2000-01-01T00:00:00Z"};
  auto off = wendriftEndpoint("o.test");
  off.snapshot = configstore::SnapshotConfig{false, false, "", site.path(), ""};
  auto stale = wendriftEndpoint("s.test");
  stale.snapshot = configstore::SnapshotConfig{true, false, "", site.path(), "2000-01-01T00:00:00Z"};
  putProject("p", {manual, managed, off, stale});
  models::EndpointState live;
  live.status = std::string(models::status::kConnected);
  // Only z.test at index 0 is connected, so it alone is listed as serving live; the others serve
  // the snapshot.
  store->setEndpointState("p", "web", 0, live);

  // Stored as z, m, o, s and listed as m, s, z, with the switched-off one left out. The source is
  // the app root of a managed Snapshot and the folder of a manual one.
  EXPECT_EQ(call(&SnapshotMethods::list, ""),
            R"([{"url":"m.test","service":"p/web","mode":"managed","source":"/nonexistent-app",)"
            R"("published_at":"2000-01-01T00:00:00Z","serving":"snapshot","stale":false,"building":false},)"
            R"({"url":"s.test","service":"p/web","mode":"manual","source":")" +
                site.path() +
                R"(","published_at":"2000-01-01T00:00:00Z","serving":"snapshot","stale":true,"building":false},)"
                R"({"url":"z.test","service":"p/web","mode":"manual","source":")" +
                site.path() +
                R"(","published_at":"2200-01-01T00:00:00Z","serving":"live","stale":false,"building":false}])");
}

TEST_F(SnapshotMethodsTest, DetectAnswersEmptyForAnExistingService) {
  putProject("p", {wendriftEndpoint("a.test")});
  EXPECT_EQ(call(&SnapshotMethods::detect, R"({"project_id":"p","service_id":"web"})"), "{}");
  EXPECT_EQ(refusal(&SnapshotMethods::detect, R"({"project_id":"p","service_id":"api"})"), "Service not found");
}

TEST_F(SnapshotMethodsTest, InterruptedPublicationsAreMarkedAtStart) {
  auto interrupted = wendriftEndpoint("a.test");
  // Enabled with no time of publication is what counts as interrupted. b.test has a time and must
  // get no mark.
  interrupted.snapshot = configstore::SnapshotConfig{true, false, "", "/site", ""};
  auto done = wendriftEndpoint("b.test");
  done.snapshot = configstore::SnapshotConfig{true, false, "", "/site", "2026-01-02T03:04:05Z"};
  putProject("p", {interrupted, done});
  methods->finalizeInterruptedPublishes();
  EXPECT_EQ(subState(0), errorState("", std::string(kInterruptedPublish)));
  EXPECT_FALSE(subState(1));
  EXPECT_EQ(endpointAt(0).snapshot, interrupted.snapshot) << "the settings stay";
  // The interrupted one is left out of the list, although it is still enabled and carries an
  // error.
  EXPECT_EQ(call(&SnapshotMethods::list, ""),
            R"([{"url":"b.test","service":"p/web","mode":"manual","source":"/site",)"
            R"("published_at":"2026-01-02T03:04:05Z","serving":"snapshot","stale":false,"building":false}])");
}

}  // namespace
}  // namespace wendrift::tunnel::features
