// The snapshot, access and comments commands as a user runs them: the real
// daemon relays them to the fake backend, and a folder published on a new
// Public URL first connects through the fake edge.

#include "base/time.hpp"
#include "e2e/command_cases.hpp"
#include "e2e/tunnel_fixture.hpp"
#include "support/terminal.hpp"

namespace wendrift::e2e {
namespace {

// Runs each command as its own process and compares both ends: the exit status and the text the
// user gets, and the requests the fake backend recorded. State carries over between the commands
// of one test, in the daemon and in the backend's record, so the order of the steps matters: a
// snapshot must be published before it can be listed, updated or removed.
class ReviewCommandsE2E : public TunnelE2E {
 protected:
  // Puts the binary in front of the arguments and waits up to 90 seconds for the end. Standard
  // input is /dev/null by default, so it is not a terminal and a command that reads it gets end of
  // file at once.
  testing::RunResult cli(std::vector<std::string> args, const std::string& stdinPath = "/dev/null") {
    args.insert(args.begin(), WENDRIFT_BIN);
    return testing::runToEnd(args, env, home.path(), 90s, stdinPath);
  }

  // Runs a table of cases; more() reads what each case sent to the backend's
  // routes below prefix (the comment status poll's own requests left out).
  template <class Cases, class More>
  void expectCases(const std::vector<std::string>& prefix, const Cases& cases, const std::string& routes, More more) {
    // Index of the first request belonging to the current case. It is set just before the command
    // runs and read when its result is checked, so a case must be checked before the next one
    // starts. With 5 requests recorded earlier and 2 sent by the case, the loop below visits
    // indexes 5 and 6.
    std::size_t seen = 0;
    expectCommandCases(
        [&](const std::vector<std::string>& args) {
          seen = backend_.requests().size();
          return cli(args);
        },
        prefix, cases,
        [&](const auto& c, const testing::RunResult& r, const std::string& label) {
          // Works on its own copy, so requests that arrive during the check do not disturb the
          // loop.
          auto all = backend_.requests();
          // An entry is the method, the target with its query, and the body if there is one,
          // separated by spaces. The prefix test uses the path without the query, and rfind from
          // position 0 matches only at the start.
          std::vector<std::string> sent;
          for (std::size_t i = seen; i < all.size(); ++i)
            if (all[i].path.rfind(routes, 0) == 0 && all[i].path != "/api/v1/comments/status")
              sent.push_back(all[i].method + " " + all[i].target + (all[i].body.empty() ? "" : " " + all[i].body));
          more(c, r, sent, label);
        });
  }

  // The body of the last request on a route, parsed.
  bj::object lastBody(const std::string& method, const std::string& path) const {
    // With no such request the result is an empty object. A caller using at() then gets an
    // exception for the missing key, while operator[] on a copy of its own yields null.
    auto rs = backend_.requests(method, path);
    if (rs.empty()) return {};
    return bj::parse(rs.back().body).as_object();
  }

  // A path to dir relative to the test's working directory, which the
  // commands inherit.
  static std::string relative(const std::string& dir) { return fs::relative(dir, fs::current_path()).string(); }
};

TEST_F(ReviewCommandsE2E, SnapshotsArePublishedListedSwitchedAndRemoved) {
  // Published "just now", as the backend records it.
  backend_.on("POST", "/api/v1/snapshot/commit", [](const RecordedRequest&) {
    // Built for each commit and not once at setup, so every publication carries its own time and
    // the listing can say "just now".
    return Answer::json(200, R"({"ok":true,"captured_at":")" + formatRFC3339(now()) + R"("})");
  });
  fs::create_directories(home.file("site/css"));
  // This file has 19 bytes and the style sheet 14, newlines included, which makes the "2 files ·
  // 33 B" expected below. The temporary stream closes at the end of the statement, so the content
  // is on disk before the command runs.
  std::ofstream(home.file("site/index.html")) << "<h1>Review me</h1>\n";
  std::ofstream(home.file("site/css/a.css")) << "h1{color:red}\n";
  fs::create_directories(home.file("empty"));
  // The backend stamps a publication to the second, so sources written in that same second would read as newer.
  for (const auto& entry : fs::recursive_directory_iterator(home.file("site")))
    fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::minutes(1));

  // Kept until the end of the test, where the listing after the removal must give the same hint
  // again.
  auto none = cli({"snapshot", "ls"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No snapshots. Publish one with: wendrift snapshot publish <path>\n");

  // A folder without a site fails before any Public URL is made.
  auto empty = cli({"snapshot", "publish", relative(home.file("empty"))});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err,
            "This folder has no built site (index.html) and isn't a buildable project. Choose your built output folder "
            "(the one that contains index.html), or your project folder so Wendrift can build it.\n");
  // No registration was asked for, so the refusal came before a URL was reserved.
  EXPECT_EQ(registrationsAsked(), 0u);

  auto published = cli({"snapshot", "publish", relative(home.file("site")), "--name", "Review Site"});
  ASSERT_EQ(published.status, 0) << published.err << tail(daemon_->err());
  // The host comes from the --name value: "Review Site" becomes review-site.
  const std::string url = "review-site.wendrift.test";
  EXPECT_EQ(published.out, "https://" + url + "\n");
  EXPECT_EQ(published.err, "Publishing…\n2 files · 33 B\n");
  ASSERT_EQ(backend_.uploadedSites().size(), 1u);
  // Compares the whole map, so an extra file fails as well as a missing one. The keys are relative
  // to the published folder and keep the subfolder, as in css/a.css.
  EXPECT_EQ(backend_.uploadedSites()[0],
            (std::map<std::string, std::string>{{"index.html", "<h1>Review me</h1>\n"}, {"css/a.css", "h1{color:red}\n"}}));
  EXPECT_EQ(lastBody("POST", "/api/v1/snapshot").at("tunnel_url"), url.c_str());

  // The folder was given as a relative path but is listed as an absolute one, so a later update
  // does not depend on the directory it is run from.
  auto listed = cli({"snapshot", "ls"});
  EXPECT_EQ(listed.out, "URL                        SERVING   MODE    FRESH  PUBLISHED  SOURCE\n" + url +
                            "  snapshot  manual  yes    just now   " + home.file("site") + "\n");

  // The backend takes the comment status and the switch; its refusal keeps its code.
  backend_.on("GET", "/api/v1/comments/status",
              Answer::json(200, R"({"urls":[{"tunnel_url":")" + url +
                                    R"(","state":"open","open_count":1,"total_count":3,"unread_count":2,)"
                                    R"("latest_at":"2026-01-01T00:00:00Z","latest_seq":9}]})"));
  // Answers by the requested state: a body with "open" in quotes gets the 409 and its error code,
  // anything else is taken as a pause. The code is what makes the command add its advice to
  // protect the URL first.
  backend_.on("POST", "/api/v1/snapshot/comments", [](const RecordedRequest& r) {
    if (r.body.find("\"open\"") != std::string::npos)
      return Answer::json(409, R"({"error":"policy_required","message":"Comments need a protected URL"})");
    return Answer::json(200, R"({"state":"paused"})");
  });

  // sent is the JSON body expected on the comments route, and an empty one means that no request
  // may reach it. The cases write the URL with a scheme, capitals or a path, yet the bodies must
  // carry the plain lower-case host.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err, sent;
  } cases[] = {
      {{"add", "HTTPS://Review-Site.wendrift.test/x", relative(home.file("site"))}, 1, "",
       url + " already has a snapshot. Use `wendrift snapshot update " + url + "` to refresh it.\n", ""},
      {{"update", "other.wendrift.test"}, 1, "",
       "other.wendrift.test has no snapshot yet. Use `wendrift snapshot add other.wendrift.test <path>` to add one.\n",
       ""},
      {{"comments", "https://" + url + "/"}, 0,
       "URL:           " + url + "\nComments:      open\nOpen threads:  1\nTotal:         3\nUnread:        2\n", "", ""},
      {{"comments", "Review-Site.wendrift.test", "pause"}, 0,
       "Comments paused — existing comments stay readable, no new threads.\n", "",
       R"({"state":"paused","tunnel_url":")" + url + R"("})"},
      {{"comments", url, "on"}, 1, "",
       "error: Comments need a protected URL\nProtect the URL first (e.g. `wendrift access password " + url +
           "`), then turn comments on.\n",
       R"({"state":"open","tunnel_url":")" + url + R"("})"},
  };
  expectCases({"snapshot"}, cases, "/api/v1/snapshot/comments",
              [](const Case& c, const testing::RunResult&, const std::vector<std::string>& sent, const std::string& label) {
                // Looks at the last request only and cuts off the method and target, leaving the
                // text from the first brace on. A request without a brace would make substr throw,
                // as find then returns npos.
                EXPECT_EQ(sent.empty() ? "" : sent.back().substr(sent.back().find('{')), c.sent) << label;
              });

  // Published again from what the URL remembers; JSON mode prints only the result.
  auto again = cli({"snapshot", "update", "HTTPS://REVIEW-SITE.wendrift.test/page", "--json"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  auto result = bj::parse(again.out).as_object();
  // setup_id is not known beforehand, so it is taken from the result and put into the expected
  // text. Comparing the text and not the parsed object also fixes the order of the keys and the
  // single closing newline.
  EXPECT_EQ(again.out, R"({"setup_id":")" + std::string(result.at("setup_id").as_string()) + R"(","ok":true,"error":"",)"
                           R"("url":")" + url + R"(","file_count":2,"size_bytes":33})" "\n");
  // The second upload shows that update sent the site again although no file had changed.
  EXPECT_EQ(backend_.uploadedSites().size(), 2u);

  // A failed upload reaches the user as the publication's error.
  backend_.on("POST", "/api/v1/snapshot", Answer::json(500, R"({"message":"storage is full"})"));
  auto failed = cli({"snapshot", "update", url, "--path", relative(home.file("site"))});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  // The progress line is already out when the upload fails, and the backend's message follows as
  // it is, without an "error: " prefix.
  EXPECT_EQ(failed.err, "Publishing…\nstorage is full\n");

  // Without a terminal the comments are warned about and the removal goes on.
  auto removed = cli({"snapshot", "rm", url});
  // The snapshot survived the failed update, so there is still something to remove. The counts in
  // the warning, 3 and 1 open, come from the status answer set above.
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Snapshot removed\n");
  EXPECT_EQ(removed.err, "Permanently deletes 3 comments (1 open).\nThe Public URL stays reserved. Release it with: "
                         "wendrift tunnel rm " + url + "\n");
  EXPECT_EQ(lastBody("DELETE", "/api/v1/snapshot").at("tunnel_url"), url.c_str());
  EXPECT_EQ(cli({"snapshot", "ls"}).err, none.err);
}

TEST_F(ReviewCommandsE2E, AFolderWithABuildScriptIsBuiltThenPublished) {
  // snapshot add works on a Public URL that already exists, so the project is created first.
  addProject("shop", "Shop", "shop.wendrift.test");
  fs::create_directories(home.file("app"));
  // The folder has no index.html of its own, only a script that creates one in dist. echo adds a
  // newline to the 12 characters of markup, which gives the 13 B below.
  std::ofstream(home.file("app/package.json"))
      << R"({"name":"app","scripts":{"build":"mkdir -p dist && echo '<p>built</p>' > dist/index.html"}})";
  auto built = cli({"snapshot", "add", "shop.wendrift.test", home.file("app")});
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out, "https://shop.wendrift.test\n");
  // The daemon reports the upload stage once before it finds the build script.
  EXPECT_EQ(built.err, "Publishing…\nBuilding…\nPublishing…\n1 files · 13 B\n");
  ASSERT_EQ(backend_.uploadedSites().size(), 1u);
  // Only the content of dist is uploaded, with paths relative to it: neither package.json nor a
  // dist/ prefix may appear.
  EXPECT_EQ(backend_.uploadedSites()[0], (std::map<std::string, std::string>{{"index.html", "<p>built</p>\n"}}));
}

TEST_F(ReviewCommandsE2E, AccessIsSetShownListedAndCleared) {
  addProject("shop", "Shop", "shop.wendrift.test");
  addProject("blog", "Blog", "blog.wendrift.test");
  // The newline ends the typed line and is not part of the password, as the later check for "typed
  // in" shows.
  std::ofstream(home.file("pw")) << "typed in\n";
  // Checks the URL and the kind of protection in the last policy sent, then returns its password.
  // If there is no password string it returns the whole body, so the caller's comparison fails and
  // shows what was sent.
  auto sentPassword = [this] {
    // A copy that can be changed, because operator[] adds a null for a missing key. A missing
    // tunnel_url then fails the comparison instead of throwing.
    auto body = lastBody("PUT", "/api/v1/tunnel-policy");
    EXPECT_EQ(body["tunnel_url"], "shop.wendrift.test") << bj::serialize(body);
    // Stays null unless inline_body is an object that has the key. Each further step tests the
    // pointer and the type first, so a body of another shape ends in a failed expectation and not
    // in a crash.
    const bj::value* access = nullptr;
    if (auto* inlineBody = body.if_contains("inline_body"); inlineBody && inlineBody->is_object())
      access = inlineBody->as_object().if_contains("access");
    const bj::value* pw = access && access->is_object() ? access->as_object().if_contains("password") : nullptr;
    EXPECT_TRUE(access && access->is_object() && access->as_object().contains("who") && access->at("who") == "password")
        << bj::serialize(body);
    return pw && pw->is_string() ? std::string(pw->as_string()) : bj::serialize(body);
  };

  // The order of the cases counts: the first listing sees both URLs public, the second case
  // protects shop, and the two after it must show that. The confirmation repeats the address as
  // typed, while the policy is stored under the plain host.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"ls"}, 0, "URL                 PROTECTION\nblog.wendrift.test  public\nshop.wendrift.test  public\n", ""},
      {{"password", "HTTPS://Shop.Wendrift.Test/admin", "--set", "hunter2"}, 0, "Password: hunter2\n",
       "HTTPS://Shop.Wendrift.Test/admin is now password-protected. Share the password with whoever should have "
       "access.\n"},
      {{"show", "shop.wendrift.test/"}, 0, "URL:        shop.wendrift.test\nProtection: password\nPassword:   hunter2\n",
       ""},
      {{"ls", "--json"}, 0,
       "[\n  {\n    \"url\": \"blog.wendrift.test\",\n    \"mode\": \"public\"\n  },\n  {\n    \"url\": "
       "\"shop.wendrift.test\",\n    \"mode\": \"password\"\n  }\n]\n",
       ""},
      {{"show", "nope.wendrift.test"}, 1, "",
       "No Public URL matching \"nope.wendrift.test\". Run `wendrift tunnel ls` to see your URLs.\n"},
      {{"password", "nope.wendrift.test", "--set", "x"}, 1, "", "error: No Public URL \"nope.wendrift.test\" found. Create it first, then protect it.\n"},
  };
  // The callback ignores what was sent, so the table checks only status and output. The requests
  // are examined separately below.
  expectCases({"access"}, cases, "/api/v1/", [](auto&&...) {});
  // The last policy sent must still be that of the second case. Had the failing password case sent
  // one too, its URL and password would show up here.
  EXPECT_EQ(sentPassword(), "hunter2");

  // "--set -" reads it from standard input; without --set one is made.
  auto typed = cli({"access", "password", "shop.wendrift.test", "--set", "-"}, home.file("pw"));
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(typed.out, "Password: typed in\n");
  EXPECT_EQ(sentPassword(), "typed in");

  auto made = cli({"access", "password", "shop.wendrift.test", "--json"});
  EXPECT_EQ(made.status, 0) << made.err;
  // The password is new on each run, so it is read from the request and then expected in the
  // command's output.
  std::string generated = sentPassword();
  EXPECT_EQ(generated.size(), 20u);
  EXPECT_EQ(generated.find_first_not_of("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos)
      << generated;
  EXPECT_EQ(made.out, "{\n  \"url\": \"shop.wendrift.test\",\n  \"mode\": \"password\",\n  \"password\": \"" + generated +
                          "\"\n}\n");
  EXPECT_EQ(cli({"access", "show", "shop.wendrift.test"}).out,
            "URL:        shop.wendrift.test\nProtection: password\nPassword:   " + generated + "\n");

  auto cleared = cli({"access", "clear", "Shop.wendrift.test"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "Shop.wendrift.test is now public\n");
  ASSERT_EQ(backend_.requests("DELETE", "/api/v1/tunnel-policy").size(), 1u);
  // The host was typed with a capital and is echoed that way, but the request must name it in
  // lower case.
  EXPECT_EQ(lastBody("DELETE", "/api/v1/tunnel-policy").at("tunnel_url"), "shop.wendrift.test");
  EXPECT_EQ(cli({"access", "show", "shop.wendrift.test"}).out, "URL:        shop.wendrift.test\nProtection: public\n");

  // The backend's refusal is the command's error.
  backend_.on("PUT", "/api/v1/tunnel-policy", Answer::json(400, R"({"message":"Password protection needs a paid plan"})"));
  // Run on blog, which is still public, so the refusal concerns a first protection and not a
  // change of one.
  auto refused = cli({"access", "password", "blog.wendrift.test"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: Password protection needs a paid plan\n");
}

// On a terminal, rm asks before comments are lost, and "--set -" takes a
// password typed without echo.
TEST_F(ReviewCommandsE2E, OnATerminalRemovalAsksAndATypedPasswordIsNotEchoed) {
  addProject("shop", "Shop", "shop.wendrift.test");
  fs::create_directories(home.file("site"));
  std::ofstream(home.file("site/index.html")) << "<p>shop</p>\n";
  // There has to be a snapshot to remove. This first command runs without a terminal and before
  // the comment counts are set.
  ASSERT_EQ(cli({"snapshot", "add", "shop.wendrift.test", relative(home.file("site"))}).status, 0);
  backend_.on("GET", "/api/v1/comments/status",
              Answer::json(200, R"({"urls":[{"tunnel_url":"shop.wendrift.test","state":"open","open_count":1,)"
                                R"("total_count":3,"unread_count":0}]})"));
  testing::Terminal term(home.path(), env);
  const std::string wendrift = std::string("'") + WENDRIFT_BIN + "' ";

  // Only a yes removes.
  struct Reply {
    std::string typed, shown;
    int status;
    std::size_t deletes;
  } answers[] = {{"", "Cancelled.", 1, 0}, {"n", "Cancelled.", 1, 0}, {"y", "Snapshot removed", 0, 1}};
  for (const auto& a : answers) {
    auto w = term.run(wendrift + "snapshot rm shop.wendrift.test");
    // Waits for the question before answering, so the reply is typed at the prompt and not ahead
    // of it.
    ASSERT_TRUE(term.waitFor(w, "Remove anyway? [y/N]:")) << term.screen(w);
    EXPECT_NE(term.screen(w).find("Permanently deletes 3 comments (1 open).\nRemove anyway?"), std::string::npos)
        << term.screen(w);
    term.type(w, a.typed);
    // Taken before the requests are counted: once the command has ended, it can send no late
    // DELETE.
    EXPECT_EQ(term.exitStatus(w), a.status) << term.screen(w);
    EXPECT_NE(term.screen(w).find(a.shown), std::string::npos) << term.screen(w);
    EXPECT_EQ(backend_.requests("DELETE", "/api/v1/snapshot").size(), a.deletes) << a.typed;
  }

  auto pw = term.run(wendrift + "access password shop.wendrift.test --set -");
  ASSERT_TRUE(term.waitFor(pw, "Password:")) << term.screen(pw);
  term.type(pw, "typed unseen");
  EXPECT_EQ(term.exitStatus(pw), 0) << term.screen(pw);
  std::string screen = term.screen(pw);
  // Shown once: by the confirmation, not as it was typed.
  auto first = screen.find("typed unseen");
  EXPECT_NE(first, std::string::npos) << screen;
  EXPECT_EQ(screen.find("typed unseen", first + 1), std::string::npos) << screen;
  EXPECT_NE(screen.find("Password: typed unseen\n"), std::string::npos) << screen;
  EXPECT_EQ(lastBody("PUT", "/api/v1/tunnel-policy").at("inline_body").at("access").at("password"), "typed unseen");

  // Ctrl-C at the prompt sends nothing and leaves the terminal echoing: a
  // line typed afterwards shows as typed and again as the window's cat
  // repeats it.
  auto stopped = term.run(wendrift + "access password shop.wendrift.test --set -");
  ASSERT_TRUE(term.waitFor(stopped, "Password:")) << term.screen(stopped);
  term.press(stopped, "C-c");
  // 130 is the usual shell status for an end by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(term.exitStatus(stopped), 130) << term.screen(stopped);
  term.type(stopped, "probe-line");
  EXPECT_TRUE(term.waitFor(stopped, "probe-line\nprobe-line")) << term.screen(stopped);
  // The one request is from the password typed earlier, so the interrupted prompt added none.
  EXPECT_EQ(backend_.requests("PUT", "/api/v1/tunnel-policy").size(), 1u);
}

// Thread 1 with a reply, resolved thread 2, all posted just now; only the
// open thread when the list asks for open ones.
std::string commentList(bool openOnly = false) {
  // Taken at the call, so every age in the output reads "just now" whenever the test runs.
  std::string at = formatRFC3339(now());
  // The list is flat: the reply r1 is an entry of its own, tied to its thread by parent_id and
  // without a number. In the raw string \n stays two characters, which JSON reads as a line break;
  // the table shows it as a space and the single thread keeps it.
  std::string open =
      R"({"comment_id":"c1","num":1,"parent_id":"","version_seq":2,"display_name":"Ana","body":"The logo\nis blurry",)"
      R"("page_path":"/","anchor":{"target":{"selector":"#logo"}},"client_meta":{"vw":1440,"vh":900},)"
      R"("status":"open","resolved_by":"","created_at":")" + at + R"(","mine":false},)"
      R"({"comment_id":"r1","num":null,"parent_id":"c1","display_name":"Bo","body":"On it","created_at":")" + at +
      R"(","mine":true})";
  // An empty name together with mine set to true gives the author "- (you)" in the table.
  std::string resolved =
      R"({"comment_id":"c2","num":2,"parent_id":"","display_name":"","body":"Typo in the footer","page_path":"/about",)"
      R"("status":"resolved","resolved_by":"Bo","created_at":")" + at + R"(","mine":true})";
  // The comma comes with the resolved thread, so the array stays valid JSON when that thread is
  // left out.
  return R"({"comments":[)" + open + (openOnly ? "" : "," + resolved) + "]}";
}

TEST_F(ReviewCommandsE2E, CommentThreadsAreReadRepliedToResolvedAndReopened) {
  // Chooses by the query, as a real filter would: ls asks for status=open by default, while --all,
  // show and lookups by number ask without it and get both threads.
  backend_.on("GET", "/api/v1/comments", [](const RecordedRequest& r) {
    return Answer::json(200, commentList(r.query.find("status=open") != std::string::npos));
  });
  // The word "anonymous" in the text triggers the refusal, which lets one case fail while the
  // other replies are accepted.
  backend_.on("POST", "/api/v1/comments", [](const RecordedRequest& r) {
    if (r.body.find("anonymous") != std::string::npos)
      return Answer::json(409, R"({"error":"display_name_required","message":"Set a display name first"})");
    return Answer::json(201, R"({"comment_id":"r2","num":null})");
  });
  // The lookup that turns a number into a comment id, as #1 into c1, before a reply or a change of
  // status is sent. A case that gives the id c2 directly goes without it.
  const std::string list = "GET /api/v1/comments?tunnel_url=demo.wendrift.test";

  // sent lists the expected requests in order. r1 exists but is a reply, so it is no thread, and
  // the unknown #7 must stop after the lookup with nothing posted. The words of a reply are joined
  // with spaces: Fixed, in and v2 become "Fixed in v2".
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::vector<std::string> sent;
  } cases[] = {
      {{"ls", "HTTPS://Demo.Wendrift.Test/about"}, 0,
       "#   STATUS  AUTHOR  AGE       PAGE  REPLIES  BODY\n#1  open    Ana     just now  /     1        The logo is blurry\n",
       "", {"GET /api/v1/comments?status=open&tunnel_url=demo.wendrift.test"}},
      {{"ls", "demo.wendrift.test", "--all", "--page", "/about", "--version", "2"}, 0,
       "#   STATUS    AUTHOR   AGE       PAGE    REPLIES  BODY\n"
       "#1  open      Ana      just now  /       1        The logo is blurry\n"
       "#2  resolved  - (you)  just now  /about  0        Typo in the footer\n",
       "", {"GET /api/v1/comments?page=%2Fabout&tunnel_url=demo.wendrift.test&version_seq=2"}},
      {{"show", "demo.wendrift.test", "#1"}, 0,
       "Thread:    #1\nStatus:    open\nAuthor:    Ana\nPosted:    just now\nPage:      /\nSelector:  #logo\n"
       "Viewport:  1440×900\nVersion:   2\n\nThe logo\nis blurry\n\nBo (you), just now:\nOn it\n",
       "", {list}},
      {{"show", "demo.wendrift.test", "r1"}, 1, "", "No thread r1 on demo.wendrift.test.\n", {list}},
      {{"reply", "Demo.Wendrift.Test", "#1", "Fixed", "in", "v2"}, 0, "Replied to #1.\n", "",
       {list, R"(POST /api/v1/comments {"body":"Fixed in v2","parent_id":"c1","tunnel_url":"demo.wendrift.test"})"}},
      {{"reply", "demo.wendrift.test", "#7", "hello"}, 1, "", "No thread #7 on demo.wendrift.test.\n", {list}},
      {{"resolve", "demo.wendrift.test", "1"}, 0, "Resolved #1.\n", "",
       {list, R"(PATCH /api/v1/comment {"comment_id":"c1","status":"resolved","tunnel_url":"demo.wendrift.test"})"}},
      {{"reopen", "https://demo.wendrift.test", "c2", "--json"}, 0, "{\n  \"id\": \"c-1\"\n}\n", "",
       {R"(PATCH /api/v1/comment {"comment_id":"c2","status":"open","tunnel_url":"demo.wendrift.test"})"}},
      {{"reply", "demo.wendrift.test", "c2", "anonymous", "note"}, 1, "",
       "error: Set a display name first\nSet your name in the Wendrift dashboard "
       "(https://wendrift.dev/dashboard/account) or reply once on the Snapshot page (open it as owner from the app), "
       "then retry.\n",
       {R"(POST /api/v1/comments {"body":"anonymous note","parent_id":"c2","tunnel_url":"demo.wendrift.test"})"}},
  };
  // The prefix has no final s, so it covers both /api/v1/comments and the /api/v1/comment route
  // used to change a status.
  expectCases({"comments"}, cases, "/api/v1/comment",
              [](const Case& c, const testing::RunResult&, const std::vector<std::string>& sent, const std::string& label) {
                // Compares the full list, so a superfluous lookup fails the case just as a missing
                // request does.
                EXPECT_EQ(sent, c.sent) << label;
              });

  // JSON mode passes the backend's list on and shows a thread as it came.
  auto raw = cli({"comments", "ls", "demo.wendrift.test", "--json"});
  // Only the beginning is compared, because the entries further on contain the current time.
  EXPECT_EQ(raw.out.rfind("{\n  \"comments\": [\n    {\n      \"comment_id\": \"c1\",\n", 0), 0u) << raw.out;
  // Without --all the backend returns the open part: thread c1 and its reply r1 make the 2
  // entries, as the raw list counts replies too.
  EXPECT_EQ(bj::parse(raw.out).at("comments").as_array().size(), 2u);
  auto thread = bj::parse(cli({"comments", "show", "demo.wendrift.test", "2", "--json"}).out).as_object();
  EXPECT_EQ(thread.at("comment").at("body"), "Typo in the footer");
  // The only reply belongs to c1, so thread 2 must come with an empty array, not with a missing
  // key or with r1.
  EXPECT_EQ(thread.at("replies"), bj::array());
}

}  // namespace
}  // namespace wendrift::e2e
