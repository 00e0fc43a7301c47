// access and comments against a scripted daemon: what is sent, what is
// shown, and how refusals read.

#include <fstream>

#include "base/time.hpp"
#include "e2e/scripted_daemon.hpp"

namespace wendrift::e2e {
namespace {

// Public URLs in three projects: a password, a team policy, a link, none,
// an inline policy without access; plus a local name and one without URL yet.
const std::string kConfig = R"({"daemon":{},"projects":{
 "a":{"id":"a","file_path":"/p/a.yml","external":false,"project":{"services":{"web":{"target":"http://localhost:3000","endpoints":[
   {"provider":"wendrift","url":"zeta.wendrift.app","policy":{"inline":{"access":{"who":"password","password":"s3cret"}}}},
   {"provider":"wendrift","url":"alpha.wendrift.app","enabled":false,"policy":{"ref":"team-only"}},
   {"url":"shop.local"},
   {"provider":"wendrift"}]}}}},
 "b":{"id":"b","file_path":"/p/b.yml","external":false,"project":{"services":{"api":{"target":"http://localhost:4000","endpoints":[
   {"provider":"wendrift","url":"mid.wendrift.app","policy":{"inline":{"access":{"who":"link"}}}},
   {"provider":"wendrift","url":"open.wendrift.app"},
   {"provider":"wendrift","url":"bare.wendrift.app","policy":{"inline":{}}}]}}}}}})";

class AccessCommandsTest : public ScriptedDaemonTest {};

// The list is sorted by URL and not in config order: zeta stands first in project a and last in
// the output. alpha is listed although it is disabled, while shop.local, which names no provider,
// and the endpoint without a URL are left out.
TEST_F(AccessCommandsTest, ShowAndList) {
  startDaemon({{"config.show", {kConfig}}});
  // An inline access block is shown by its "who" value and a policy reference by its name; no
  // policy, or an inline one without access, reads as public.
  struct Case {
    // The show rows also cover matching: an address with a scheme, capitals and a path finds the
    // plain lower-case host. An empty first argument counts as missing, so clear with "" and "x"
    // prints the usage and does not fall back to "x".
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"ls"}, 0,
       "URL                 PROTECTION\nalpha.wendrift.app  team-only\nbare.wendrift.app   public\n"
       "mid.wendrift.app    link\nopen.wendrift.app   public\nzeta.wendrift.app   password\n",
       ""},
      {{"list", "--json"}, 0,
       "[\n  {\n    \"url\": \"alpha.wendrift.app\",\n    \"mode\": \"team-only\"\n  },\n  {\n    \"url\": "
       "\"bare.wendrift.app\",\n    \"mode\": \"public\"\n  },\n  {\n    \"url\": \"mid.wendrift.app\",\n    \"mode\": "
       "\"link\"\n  },\n  {\n    \"url\": \"open.wendrift.app\",\n    \"mode\": \"public\"\n  },\n  {\n    \"url\": "
       "\"zeta.wendrift.app\",\n    \"mode\": \"password\"\n  }\n]\n",
       ""},
      {{"show", "HTTPS://Zeta.Wendrift.App/some/page"}, 0,
       "URL:        zeta.wendrift.app\nProtection: password\nPassword:   s3cret\n", ""},
      {{"show", "mid.wendrift.app", "--json"}, 0, "{\n  \"url\": \"mid.wendrift.app\",\n  \"mode\": \"link\"\n}\n", ""},
      {{"show", "shop.local"}, 1, "",
       "No Public URL matching \"shop.local\". Run `wendrift tunnel ls` to see your URLs.\n"},
      {{"show"}, 1, "", "Usage: wendrift access show <url>\n"},
      {{"clear", "", "x"}, 1, "", "Usage: wendrift access clear <url>\n"},
      {{}, 1, "", golden("help-access.txt")},
      {{"lock"}, 1, "", "Unknown access command: lock\n" + golden("help-access.txt")},
  };
  expectCases({"access"}, cases);
  answer("config.show", {R"({"daemon":{},"projects":{}})"});
  auto none = cli({"access", "ls"});
  EXPECT_EQ(none.status, 0);
  // The hint goes to standard error with status 0, while --json still prints an empty array, so a
  // script gets valid JSON either way.
  EXPECT_EQ(none.err, "No Public URLs. Create one with: wendrift http <port>\n");
  EXPECT_EQ(cli({"access", "ls", "--json"}).out, "[]\n");
}

// Follows the password from its source, whether generated, given with --set or read from standard
// input, to the tunnel.policy.set request and on to the output.
TEST_F(AccessCommandsTest, PasswordsSentGeneratedOrRead) {
  startDaemon({{"tunnel.policy.set", {R"({"status":"ok"})"}},
               {"tunnel.policy.clear", {R"({"status":"public"})"}}});
  auto sentPassword = [&] {
    for (auto& c : calls())
      if (c.method == "tunnel.policy.set") {
        auto p = boost::json::parse(c.params).as_object();
        EXPECT_EQ(json::write(p.at("policy").as_object().at("inline").as_object().at("access").as_object().at("who")),
                  "\"password\"");
        return std::string(p.at("policy").at("inline").at("access").at("password").as_string());
      }
    return std::string("<none>");
  };
  // The alphabet leaves out l, o, I, O, 0 and 1, which are easily mistaken for one another when
  // read aloud or copied.
  auto generated = [](const std::string& pw) {
    return pw.size() == 20 &&
           pw.find_first_not_of("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789") == std::string::npos;
  };

  // No --set, an empty value, and a --set with nothing after it all lead to a generated password.
  for (std::vector<std::string> args : {std::vector<std::string>{"access", "password", "Demo.Wendrift.App"},
                                        {"access", "password", "--set", "", "Demo.Wendrift.App"},
                                        {"access", "password", "Demo.Wendrift.App", "--set"}}) {
    clearCalls();
    auto r = cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string pw = sentPassword();
    EXPECT_TRUE(generated(pw)) << pw;
    // The password goes to standard output and the notice to standard error, so a pipe receives
    // the password line alone. The notice repeats the address as typed, capitals included.
    EXPECT_EQ(r.out, "Password: " + pw + "\n");
    EXPECT_EQ(r.err,
              "Demo.Wendrift.App is now password-protected. Share the password with whoever should have access.\n");
  }

  clearCalls();
  auto j = cli({"access", "password", "--set", "hunter2", "--json", "https://Demo.Wendrift.App/x"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out, "{\n  \"url\": \"demo.wendrift.app\",\n  \"mode\": \"password\",\n  \"password\": \"hunter2\"\n}\n");
  // Stops the test here if nothing was sent, since the next check reads the first call.
  ASSERT_EQ(calls().size(), 1u);
  // The daemon receives the address exactly as typed, while the JSON output shows only the
  // lower-case host. Comparing raw text also pins the order of the keys.
  EXPECT_EQ(calls()[0].params,
            R"({"url":"https://Demo.Wendrift.App/x","policy":{"inline":{"access":{"who":"password","password":"hunter2"}}}})");

  // "--set -" reads the password from standard input, out of the shell history.
  std::ofstream(home.file("pw")) << "from stdin\n";
  clearCalls();
  auto piped = cli({"access", "password", "demo.wendrift.app", "--set", "-"}, home.file("pw"));
  EXPECT_EQ(piped.status, 0) << piped.err;
  // The newline that ends the file is not part of the password.
  EXPECT_EQ(sentPassword(), "from stdin");
  clearCalls();
  // No input file this time: the result is a generated password, as with an empty --set.
  auto empty = cli({"access", "password", "demo.wendrift.app", "--set", "-"});
  EXPECT_TRUE(generated(sentPassword()));

  // --set takes "pw" as its value, which leaves no address.
  auto usage = cli({"access", "password", "--set", "pw"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "Usage: wendrift access password <url> [--set <pw>]\n");

  // A flag in front of the address is not mistaken for it, and -q does not silence the message.
  auto cleared = cli({"access", "clear", "-q", "Demo.wendrift.app"});
  EXPECT_EQ(cleared.status, 0);
  EXPECT_EQ(cleared.out, "Demo.wendrift.app is now public\n");
  // With --json the daemon's reply is printed in place of the sentence.
  EXPECT_EQ(cli({"access", "clear", "demo.wendrift.app", "--json"}).out, "{\n  \"status\": \"public\"\n}\n");

  // From here on the daemon refuses. Its message must reach the user behind "error: ", with
  // nothing on standard output.
  answer("tunnel.policy.set", {"", -32603, "No Public URL matching \"nope.app\""});
  auto refused = cli({"access", "password", "nope.app"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: No Public URL matching \"nope.app\"\n");
}

// Threads 1 and 2 (with replies), one reply whose parent is not listed, and
// a top-level comment the backend gave no number.
const std::string kComments = R"({"comments":[
 {"comment_id":"c1","num":1,"parent_id":"","version_seq":3,"display_name":"Ana","body":"The logo\nis  blurry",
  "page_path":"/","anchor":{"target":{"selector":"#logo"}},"client_meta":{"vw":1440,"vh":900.4},"status":"open",
  "resolved_by":"","created_at":"%NOW%","mine":false,"extra":1.50},
 {"comment_id":"c2","num":2,"parent_id":"","version_seq":null,"display_name":"","body":"%BODY%","page_path":"",
  "anchor":null,"client_meta":null,"status":"resolved","resolved_by":"","created_at":"%NOW%","mine":true},
 {"comment_id":"r1","num":3,"parent_id":"c1","display_name":"Bo","body":"Fixed in v4","created_at":"%NOW%","mine":true},
 {"comment_id":"r2","parent_id":"c1","display_name":"Ana","body":"Thanks","created_at":"%NOW%"},
 {"comment_id":"r9","parent_id":"gone","body":"orphan","created_at":""},
 {"comment_id":"c7","num":null,"parent_id":"","display_name":"Cy","body":"no number","status":"open","created_at":"bad time"}]})";

class CommentsCommandsTest : public ScriptedDaemonTest {
 protected:
  // Fills the placeholders in kComments. The lengths 6 and 5 are those of "%BODY%" and "%NOW%";
  // the loop ends because a formatted time never contains the placeholder again.
  std::string comments() {
    std::string s = kComments;
    s.replace(s.find("%BODY%"), 6, std::string(61, 'x'));
    // Ages shown are then "just now".
    for (size_t at; (at = s.find("%NOW%")) != std::string::npos;) s.replace(at, 5, formatRFC3339(now()));
    return s;
  }
  // Flattens each recorded call to its method, a space and its raw parameters, so a whole exchange
  // compares as one list of strings.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (auto& c : calls()) out.push_back(c.method + " " + c.params);
    return out;
  }
};

TEST_F(CommentsCommandsTest, ListingAndFlags) {
  startDaemon({{"tunnel.comments.list", {comments()}}});
  auto ls = cli({"comments", "ls", "HTTPS://Demo.Wendrift.App/page"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, golden("comments-ls.txt"));

  // Without a flag the request asks for open threads; --all leaves the status out, and --resolved
  // followed by --open sends open. A second address and the unknown -z are ignored, and an empty
  // --page or a --version without a value adds no key.
  struct Case {
    std::vector<std::string> args;
    std::string params;
  } cases[] = {
      {{"demo.app"}, R"({"url":"demo.app","status":"open"})"},
      {{"--all", "demo.app"}, R"({"url":"demo.app"})"},
      {{"demo.app", "--resolved", "--open", "other.app"}, R"({"url":"demo.app","status":"open"})"},
      {{"demo.app", "--resolved", "--page", "/pricing", "--version", "4", "-z"},
       R"({"url":"demo.app","status":"resolved","page":"/pricing","version_seq":4})"},
      {{"demo.app", "--page", "", "--version"}, R"({"url":"demo.app","status":"open"})"},
  };
  for (const auto& c : cases) {
    clearCalls();
    std::vector<std::string> args{"comments", "list", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Guards the index below, and shows that one listing costs one request.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].params, c.params) << ::testing::PrintToString(c.args);
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(r.out.rfind("{\n  \"comments\": [\n", 0), 0u) << r.out;
  }

  // Refused before connecting.
  stopDaemon();
  // Version numbers start at 1, so 0 is refused just like "v4", whereas a --version with no value
  // at all was accepted above. With --all alone there is no address, hence the usage line.
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"demo.app", "--version", "0"}, "error: --version needs a version number, got \"0\"\n"},
      {{"demo.app", "--version", "v4"}, "error: --version needs a version number, got \"v4\"\n"},
      {{"--all"}, "Usage: wendrift comments ls <url> [--resolved|--all] [--page <path>] [--version N]\n"},
  };
  for (const auto& b : bad) {
    std::vector<std::string> args{"comments", "ls"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    auto r = cli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, b.err);
  }
}

// The only comment in the reply has a parent, so it opens no thread and each filter finds nothing
// to list. That is no failure: the status is 0 and the sentence, which names the host in lower
// case, goes to standard error.
TEST_F(CommentsCommandsTest, NoThreads) {
  startDaemon({{"tunnel.comments.list", {R"({"comments":[{"comment_id":"r1","parent_id":"c1","body":"reply"}]})"}}});
  struct Case {
    std::string flag, err;
  } cases[] = {{"--open", "No open comment threads on demo.app.\n"},
               {"--resolved", "No resolved comment threads on demo.app.\n"},
               {"--all", "No comment threads on demo.app.\n"}};
  for (const auto& c : cases) {
    auto r = cli({"comments", "ls", "Demo.App", c.flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // An object where a list belongs must end in an error and not pass for an empty listing.
  answer("tunnel.comments.list", {R"({"comments":{"not":"a list"}})"});
  auto broken = cli({"comments", "ls", "demo.app"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("error: json: cannot unmarshal object", 0), 0u) << broken.err;
}

TEST_F(CommentsCommandsTest, ShowingOneThread) {
  startDaemon({{"tunnel.comments.list", {comments()}}});
  // A thread can be named by its number, with or without the hash, or by its comment id.
  for (std::string ref : {"#1", "1", "c1"}) {
    auto r = cli({"comments", "show", "demo.app", ref});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, golden("comments-show.txt")) << ref;
  }
  // Thread 2 has no author name, page or resolver, and each is shown as a dash. "(you)" follows
  // from its "mine" flag, and the body is printed in full.
  auto plain = cli({"comments", "show", "demo.app", "#2"});
  EXPECT_EQ(plain.out, "Thread:       #2\nStatus:       resolved\nAuthor:       - (you)\nPosted:       just now\n"
                       "Page:         -\nResolved by:  -\n\n" + std::string(61, 'x') + "\n");
  // This thread has no number, so it is reached by its id and shows a dash. Its time does not
  // parse and is printed as received, and an open thread gets no "Resolved by" line.
  auto unnumbered = cli({"comments", "show", "demo.app", "c7"});
  EXPECT_EQ(unnumbered.out, "Thread:  -\nStatus:  open\nAuthor:  Cy\nPosted:  bad time\nPage:    -\n\nno number\n");

  auto j = cli({"comments", "show", "demo.app", "c2", "--json"});
  auto v = boost::json::parse(j.out).as_object();
  EXPECT_EQ(std::string(v.at("comment").at("comment_id").as_string()), "c2");
  // The searched text is 13 characters long, and the newline, brace and newline after it make 16.
  // Starting 16 from the end therefore means that an empty "replies" is the last key.
  EXPECT_EQ(j.out.find("\"replies\": []"), j.out.size() - 16) << j.out;
  auto withReplies = boost::json::parse(cli({"comments", "show", "demo.app", "#1", "--json"}).out).as_object();
  // r1 and r2 name c1 as their parent. r9 names one that is not in the list and must not be
  // counted here.
  EXPECT_EQ(withReplies.at("replies").as_array().size(), 2u);
  // A field that the text view does not show still comes through in the JSON.
  EXPECT_EQ(withReplies.at("comment").at("extra").as_double(), 1.5);

  // "r1" and "#3" are the same comment, a reply, and a reply cannot be opened as a thread by id or
  // by number. "#0" must not match the comments that have no number, as it would if a missing
  // number were read as zero.
  struct Miss {
    std::string ref, err;
  } misses[] = {{"r1", "No thread r1 on demo.app.\n"},
                {"#0", "No thread #0 on demo.app.\n"},
                {"#3", "No thread #3 on demo.app.\n"}};
  for (const auto& m : misses) {
    auto r = cli({"comments", "show", "https://demo.app/", m.ref});
    EXPECT_EQ(r.status, 1) << m.ref;
    EXPECT_EQ(r.err, m.err);
  }
  EXPECT_EQ(cli({"comments", "show", "demo.app"}).err, "Usage: wendrift comments show <url> <#n|id>\n");
}

// Runs reply, resolve and reopen, and checks the requests behind each as well as the text shown.
TEST_F(CommentsCommandsTest, RepliesAndStatusChanges) {
  startDaemon({{"tunnel.comments.list", {comments()}},
               {"tunnel.comments.reply", {R"({"comment_id":"r10","ok":true})"}},
               {"tunnel.comments.resolve", {R"({"status":"resolved"})"}},
               {"tunnel.comments.reopen", {R"({"status":"open"})"}}});
  struct Case {
    // In a reply --json is taken out even from the middle of the text, while other words with
    // dashes stay: "Looks", "good" and "--now" are joined with spaces to "Looks good --now".
    std::vector<std::string> args;
    int status;
    // The message repeats a thread's number when one was given, as in "Resolved #1."; for an id it
    // says "the thread".
    std::string out, err;
    // The requests expected for the row, in order. A number needs a listing first to find the id,
    // so "#2" is sent as c2; an id is sent without that lookup. "#7" is not found, so its row ends
    // after the listing, and the usage and help rows send nothing.
    std::vector<std::string> calls;
  } cases[] = {
      {{"reply", "Demo.App", "#2", "Looks", "--json", "good", "--now"}, 0, "{\n  \"comment_id\": \"r10\",\n  \"ok\": true\n}\n",
       "",
       {R"(tunnel.comments.list {"url":"demo.app"})",
        R"(tunnel.comments.reply {"url":"demo.app","parent_id":"c2","body":"Looks good --now"})"}},
      {{"reply", "demo.app", "c1", "ok"}, 0, "Replied to the thread.\n", "",
       {R"(tunnel.comments.reply {"url":"demo.app","parent_id":"c1","body":"ok"})"}},
      {{"reply", "demo.app", "#7", "hello"}, 1, "", "No thread #7 on demo.app.\n",
       {R"(tunnel.comments.list {"url":"demo.app"})"}},
      {{"resolve", "demo.app", "1"}, 0, "Resolved #1.\n", "",
       {R"(tunnel.comments.list {"url":"demo.app"})", R"(tunnel.comments.resolve {"url":"demo.app","comment_id":"c1"})"}},
      {{"reopen", "demo.app", "c2"}, 0, "Reopened the thread.\n", "",
       {R"(tunnel.comments.reopen {"url":"demo.app","comment_id":"c2"})"}},
      {{"reply", "demo.app", "#1"}, 1, "", "Usage: wendrift comments reply <url> <#n|id> <body>\n", {}},
      {{"reopen", "demo.app"}, 1, "", "Usage: wendrift comments reopen <url> <#n|id>\n", {}},
      {{}, 1, "", golden("help-comments.txt"), {}},
      {{"delete"}, 1, "", "Unknown comments command: delete\n" + golden("help-comments.txt"), {}},
  };
  // Each row names only its own requests, so the comparison relies on the record being empty when
  // the row's command starts.
  expectCases({"comments"}, cases, [this](const Case& c, const testing::RunResult&, const std::string& label) {
    EXPECT_EQ(methods(), c.calls) << label;
  });

  answer("tunnel.comments.reply",
         {"", -32603, "Set a display name first", R"({"error_code":"display_name_required"})"});
  // The refusal carries the error code display_name_required, and advice on setting a name follows
  // the daemon's message.
  auto named = cli({"comments", "reply", "demo.app", "c1", "hi"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err,
            "error: Set a display name first\nSet your name in the Wendrift dashboard "
            "(https://wendrift.dev/dashboard/account) or reply once on the Snapshot page (open it as owner from the "
            "app), then retry.\n");
  // A refusal without an error code prints the daemon's message and nothing more.
  answer("tunnel.comments.resolve", {"", -32603, "backend unreachable"});
  auto failed = cli({"comments", "resolve", "demo.app", "c1"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "error: backend unreachable\n");
}

}  // namespace
}  // namespace wendrift::e2e
