// The curl export run by sh against a local echo server: what arrives must
// be what was captured.

#include <cstdio>
#include <filesystem>
#include <map>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "inspectorexport/fixtures_test.hpp"
#include "inspectorexport/renderers.hpp"
#include "inspectorexport/test_support_test.hpp"

namespace wendrift::inspectorexport {
namespace {

namespace bj = boost::json;
using testsupport::run;
using testsupport::sourcePath;
using testsupport::TempDir;

// One echo server that answers a single request.
class EchoServer {
 public:
  EchoServer() {
    // The child's first output line is its port, so fgets blocks until the server has printed it.
    pipe_ = popen(("/usr/bin/python3 " + shellQuote(sourcePath("testdata/echo_server.py"))).c_str(), "r");
    if (!pipe_ || !fgets(line_, sizeof line_, pipe_)) throw std::runtime_error("echo server did not start");
    port_ = std::stoi(line_);
  }
  // pclose also waits for the child to exit.
  ~EchoServer() {
    if (pipe_) pclose(pipe_);
  }
  int port() const { return port_; }

 private:
  FILE* pipe_ = nullptr;
  char line_[64] = {};
  int port_ = 0;
};

// Runs the exported script in dir, away from any proxy or curlrc of the
// machine running the tests.
testsupport::Run runScript(const TempDir& dir, const std::string& script, const std::string& redirect) {
  // The cd makes relative paths in the script land in dir, which the second test relies on. The
  // three home variables point curl's search for a curlrc at dir, and the "*" in both spellings of
  // NO_PROXY turns proxies off for every host.
  std::string d = shellQuote(dir.path().string());
  return run("cd " + d + " && env NO_PROXY='*' no_proxy='*' HOME=" + d + " CURL_HOME=" + d + " XDG_CONFIG_HOME=" + d +
             " sh " + shellQuote(script) + " " + redirect);
}

// Collects six bits per character and emits a byte once eight are there. For "TWE=", T (19) and W
// (22) give 12 bits, of which the top eight are 77, "M"; the four left over and E (4) give 97,
// "a"; "=" ends the loop. The input must hold only characters of the alphabet and padding.
std::string base64Decode(std::string_view in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    // Old bits shifted out of buf do no harm, since at most the low 12 are ever read.
    buf = buf << 6 | static_cast<unsigned>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

TEST(CurlExport, RequestArrivesAsCaptured) {
  EchoServer server;
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  // Quotes of both kinds, a variable, backticks, backslashes and a line break: each would change
  // or run if the body reached the shell unquoted.
  std::string body = "{\"msg\":\"it's \\\"quoted\\\" $HOME `id` \\\\ ok\",\n\"n\":1}";

  Exchange ex = fixtures::gzipJson();
  Request& rq = ex.request;
  rq.method = "PATCH";
  rq.url = origin + "/api/items/7?tag=b%20c&page=2&tag=a+d&q='x'";
  rq.publicUrl = "https://shop.example.test/api/items/7";
  // The length is wrong on purpose: 999 repeated by the export would show in the check against
  // body.size() below. The host differs from the server's address, so it arrives only if curl
  // sends the captured header in place of its own.
  rq.headers = {{"accept", "application/json"},
                {"content-length", "999"},
                {"content-type", "application/json"},
                {"host", "shop.example.test"},
                {"x-multi", "a, b"},
                {"x-quote", "it's \"here\" $(id)"}};
  rq.body = {true, true, "json", "application/json", static_cast<std::int64_t>(body.size()), body, "", false, ""};

  TempDir dir;
  auto script = dir.write("export.sh", renderCurl(ex).content);
  // curl writes its progress meter to stderr, which would otherwise risk mixing with the JSON
  // parsed below.
  auto r = runScript(dir, script, "2>/dev/null");
  ASSERT_EQ(r.status, 0) << r.output;

  ASSERT_TRUE(json::valid(r.output)) << r.output;
  auto seen = bj::parse(r.output);
  EXPECT_EQ(seen.at("method"), "PATCH");
  EXPECT_EQ(seen.at("path"), "/api/items/7?tag=b%20c&page=2&tag=a+d&q='x'");
  // A multimap keeps repeated names, so a header sent twice, say once by curl and once by the
  // export, fails the count of 1.
  std::multimap<std::string, std::string> headers;
  for (auto& h : seen.at("headers").as_array())
    headers.emplace(std::string(h.at(0).as_string()), std::string(h.at(1).as_string()));
  for (auto& [name, value] : rq.headers) {
    if (name == "content-length") continue;
    ASSERT_EQ(headers.count(name), 1u) << name;
    EXPECT_EQ(headers.find(name)->second, value) << name;
  }
  // curl frames the body itself instead of repeating the captured length.
  ASSERT_EQ(headers.count("content-length"), 1u);
  EXPECT_EQ(headers.find("content-length")->second, std::to_string(body.size()));
  EXPECT_EQ(base64Decode(seen.at("body").as_string()), body);
}

// Each piece of captured text tries to create a file of its own in the script's directory. Any
// entry besides export.sh therefore shows that some text ran, and its name tells which field it
// came from.
TEST(CurlExport, CapturedTextNeverRunsAsACommand) {
  TempDir dir;
  Exchange ex = fixtures::noResponse();
  // Port 1 on loopback refuses at once; only the shell's behaviour matters.
  ex.request.method = "GET\ntouch pwned-method";
  ex.request.url = "http://127.0.0.1:1/'$(touch pwned-url)'\ntouch pwned-url2";
  ex.request.publicUrl = "https://x/\ntouch pwned-public";
  ex.request.headers = {{"x-h", "'; touch pwned-header; '"}};
  // Present but not saved makes renderCurl write the note as a comment, where a kept line break
  // would start a new command.
  ex.request.body = {true, false, "", "", 5, "", "", true, "note\ntouch pwned-note"};
  auto script = dir.write("export.sh", renderCurl(ex).content);
  // The exit status is ignored because curl cannot connect.
  runScript(dir, script, ">/dev/null 2>&1");
  for (auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "export.sh") << "the export created " << entry.path();
}

}  // namespace
}  // namespace wendrift::inspectorexport
