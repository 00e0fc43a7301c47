/*
 * Checks the quick command's argument parsing, project ID, project document and project file. The
 * parsing tests run tables of cases through parseQuickArgs and compare the whole message or the
 * whole request. The project tests send the built document through encodeYAML and, for http, back
 * through the configstore decoder, so the writing and reading sides have to agree. The file test
 * works in a temporary folder and looks at real permission bits.
 */
#include "cli/quick/quick_project.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "configstore/yaml_codec.hpp"
#include "support/raw_client.hpp"

namespace wendrift::cli::quick {
namespace {

using Args = std::vector<std::string>;

// Messages are compared in full, with their line end, because the command prints them as they are.
// The tcp case with both -H and --domain also fixes which of the two errors is reported.
TEST(QuickArgs, RejectedWordsGiveTheirMessage) {
  const std::string httpUsage =
      "Usage: wendrift http <port> [--host <hostname>] [-H \"Name: value\"] [--domain <custom-domain>]\n";
  struct Case {
    std::string protocol;
    Args args;
    std::string message;
  } cases[] = {
      {"http", {}, httpUsage},
      {"tcp", {}, "Usage: wendrift tcp <port> [--host <hostname>]\n"},
      {"http", {"0"}, "Invalid port: 0 (must be 1-65535)\n"},
      {"http", {"65536"}, "Invalid port: 65536 (must be 1-65535)\n"},
      {"http", {"abc"}, "Invalid port: abc (must be 1-65535)\n"},
      {"http", {"-80"}, "Invalid port: -80 (must be 1-65535)\n"},
      {"http", {"++80"}, "Invalid port: ++80 (must be 1-65535)\n"},
      {"http", {"80x"}, "Invalid port: 80x (must be 1-65535)\n"},
      {"http", {"3000", "--host"}, "Error: --host needs a value\n"},
      {"http", {"3000", "-H", "A: b", "--header"}, "Error: --header needs a value\n"},
      {"http", {"3000", "-H", "No colon"}, "Error: invalid header \"No colon\" (expected \"Name: value\")\n"},
      {"http", {"3000", "-H", "Bad Name: v"}, "Error: invalid header \"Bad Name: v\" (expected \"Name: value\")\n"},
      {"http", {"3000", "-H", " : v"}, "Error: invalid header \" : v\" (expected \"Name: value\")\n"},
      {"http", {"3000", "-H", "X-A: one\ntwo"}, "Error: header X-A: the value must be a single line\n"},
      {"tcp", {"5432", "-H", "A: b", "--domain", "d.example"}, "Error: --domain is not supported for TCP tunnels\n"},
      {"tcp", {"5432", "-H", "A: b"}, "Error: -H is not supported for TCP tunnels (no HTTP headers to set)\n"},
      {"http", {"3000", "--host", "http://app"}, "Error: invalid --host \"http://app\": use a bare hostname or IP, e.g. myapp.test\n"},
      {"http", {"3000", "--host", "app:8080"}, "Error: invalid --host \"app:8080\": use a bare hostname or IP, e.g. myapp.test\n"},
      {"http", {"3000", "--host", "app/x"}, "Error: invalid --host \"app/x\": use a bare hostname or IP, e.g. myapp.test\n"},
      {"http", {"3000", "--host", "me@app"}, "Error: invalid --host \"me@app\": use a bare hostname or IP, e.g. myapp.test\n"},
      {"http", {"3000", "--host", "my app"}, "Error: invalid --host \"my app\": use a bare hostname or IP, e.g. myapp.test\n"},
      {"http", {"3000", "--host", "::1"}, "Error: invalid --host \"::1\": use a bare hostname or IP, e.g. myapp.test\n"},
      {"http", {"3000", "--host", "a?b"}, "Error: invalid --host \"a?b\": use a bare hostname or IP, e.g. myapp.test\n"},
      {"http", {"3000", "--host", ""}, "Error: invalid --host \"\": use a bare hostname or IP, e.g. myapp.test\n"},
  };
  // The expected message labels a failing case, as the table has no names. The ASSERT stops the
  // test before std::get could throw on an accepted request.
  for (const auto& c : cases) {
    auto r = parseQuickArgs(c.protocol, c.args);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.message;
    EXPECT_EQ(std::get<std::string>(r), c.message);
  }
}

// Covers what the parser lets through as well as what it normalises: a stray word is skipped, the
// last --host and --domain win, an empty header value is kept and headers stay in the order given.
TEST(QuickArgs, AcceptedWordsGiveTheRequest) {
  struct Case {
    std::string protocol;
    Args args;
    QuickRequest want;
  } cases[] = {
      {"http", {"3000"}, {"http", "3000", "localhost", {}, ""}},
      // The number, not the typed word: "+3000" makes a target the daemon refuses.
      {"https", {"+3000"}, {"https", "3000", "localhost", {}, ""}},
      {"tcp", {"0022"}, {"tcp", "22", "localhost", {}, ""}},
      {"http", {"8080", "--host", "a.test", "--host", "[::1]", "stray", "--domain", "x.example", "--domain", "y.example"},
       {"http", "8080", "[::1]", {}, "y.example"}},
      {"http", {"80", "--host", "192.168.1.20"}, {"http", "80", "192.168.1.20", {}, ""}},
      {"http",
       {"3000", "-H", "X-One: 1", "--header", " X-Two :  two words ", "-H", "X-Empty:   ", "-H", "X-Colon: a:b"},
       {"http",
        "3000",
        "localhost",
        {{"X-One", "1"}, {"X-Two", "two words"}, {"X-Empty", ""}, {"X-Colon", "a:b"}},
        ""}},
  };
  for (const auto& c : cases) {
    auto r = parseQuickArgs(c.protocol, c.args);
    // The streamed std::get runs only when the assertion fails, and then the variant does hold the
    // error text; on a pass it would throw.
    ASSERT_TRUE(std::holds_alternative<QuickRequest>(r)) << std::get<std::string>(r);
    EXPECT_EQ(std::get<QuickRequest>(r), c.want) << c.args[0];
  }
}

TEST(QuickProjectID, NamesProtocolPortAndEightHexDigits) {
  auto a = quickProjectID("http", "3000");
  auto b = quickProjectID("http", "3000");
  // Two IDs for the same protocol and port must differ, so that two commands on one port do not
  // share a project file. Equal random parts are possible, but only once in about four billion
  // runs.
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), std::string("_quick_http_3000_").size() + 8);
  // The prefix is 17 characters long: 7 for "_quick_", 5 for "http_" and 5 for "3000_". The random
  // digits start at that index.
  EXPECT_EQ(a.substr(0, 17), "_quick_http_3000_");
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 17), std::string::npos) << a;
}

// The file as the daemon reads it back, for each kind of tunnel.
TEST(QuickProject, DaemonReadsBackWhatTheCommandAskedFor) {
  // The header values are picked to break careless YAML: ": " would start a mapping, " #" a
  // comment, and a plain true would be a boolean.
  QuickRequest http{"http", "3000", "localhost", {{"Authorization", "Bearer tok: #1"}, {"X-N", "true"}}, "app.example"};
  auto built = buildQuickProject(http, {"brave", "otter"});
  EXPECT_EQ(built.localName, "brave-otter.local");
  auto p = configstore::decodeProjectYAML(encodeYAML(built.document));
  EXPECT_EQ(p.name, "brave");
  ASSERT_EQ(p.services.size(), 1u);
  const auto& s = p.services.at("otter");
  EXPECT_EQ(s.target, "http://localhost:3000");
  // Stops here if an endpoint is missing, as both are reached by index below. Their order matters
  // too, since the command asks for the status of index 0.
  ASSERT_EQ(s.endpoints.size(), 2u);
  const auto& pub = s.endpoints[0];
  EXPECT_EQ(pub.provider, "wendrift");
  EXPECT_EQ(pub.protocol, "http");
  EXPECT_EQ(pub.url, "app.example");
  ASSERT_EQ(pub.headers.size(), 2u);
  EXPECT_EQ(pub.headers[0].value, "Bearer tok: #1");
  EXPECT_EQ(pub.headers[1].value, "true");
  EXPECT_EQ(pub.headers[1].mode, "set");
  const auto& local = s.endpoints[1];
  EXPECT_EQ(local.url, "brave-otter.local");
  EXPECT_EQ(local.scheme, "https");
  // The rules apply to both ways in, so requests through the public URL and the .local name get
  // the same headers.
  EXPECT_EQ(local.headers, pub.headers);

  // The exact text fixes the layout: sorted keys, so that endpoints comes before target and
  // protocol before provider, and four-space indentation. It also shows what tcp leaves out,
  // namely the local scheme and, with no domain or headers given, url and headers on the public
  // endpoint.
  QuickRequest tcp{"tcp", "5432", "127.0.0.1", {}, ""};
  auto yaml = encodeYAML(buildQuickProject(tcp, {"calm", "fox"}).document);
  EXPECT_EQ(yaml,
            "name: calm\n"
            "services:\n"
            "    fox:\n"
            "        endpoints:\n"
            "            -   protocol: tcp\n"
            "                provider: wendrift\n"
            "            -   url: calm-fox.local\n"
            "        target: tcp://127.0.0.1:5432\n");
}

TEST(QuickProject, FileIsTheUsersAloneAndItsFolderIsMadeWhenMissing) {
  testing::TempDir dir;
  // This folder does not exist yet inside the temporary one, so the first write has to make it.
  std::string projects = dir.file("projects");
  std::string path = projects + "/_quick_http_1_00000000.yml";
  writeQuickProjectFile(projects, "_quick_http_1_00000000", "name: a\n");
  struct stat st {};
  ASSERT_EQ(::stat(projects.c_str(), &st), 0);
  // mkdir applies the process umask, so this expects one that leaves 0755 whole, such as 022. The
  // file's 0600 does not depend on it, because fchmod sets it outright.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file left readable by others is tightened when written again.
  ::chmod(path.c_str(), 0644);
  writeQuickProjectFile(projects, "_quick_http_1_00000000", "name: b\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  // The new text alone must be there: writing again replaces the content and does not append to
  // it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "name: b\n");
}

}  // namespace
}  // namespace wendrift::cli::quick
