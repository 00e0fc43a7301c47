/*
 * Drives the server with raw message lines while a fake caller stands in for the daemon.
 * ServerTest calls handle directly and checks three traces: the answer, the calls the fake
 * recorded and the audit text in a temporary file. ServeTest reuses that fixture but runs the
 * whole loop over files to cover framing and the length limit, and a separate test makes the
 * output stream fail. Scripted answers stay in force until replaced, so the order of answer and
 * fail calls within a test matters.
 */
#include "mcp/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "mcp/fake_caller_test.hpp"
#include "mcp/tools.hpp"
#include "support/raw_client.hpp"

namespace wendrift::mcp {
namespace {

namespace bj = boost::json;
using testing::FakeCaller;

constexpr const char* kReadWrite = R"({"daemon":{"mcp":{"enabled":true,"redact":true,"access":"read_write"}}})";

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : log(std::tmpfile()), caller(std::make_shared<FakeCaller>()), bridge(caller), server(bridge, "1.2.3", log) {
    // Each tool call that gets past the gate sends a usage event, so every test needs an answer
    // for it.
    caller->answer("analytics.capture", R"({"status":"ok"})");
  }
  ~ServerTest() override { std::fclose(log); }

  // Reads from the start of the same stream the server writes to, so it returns everything logged
  // so far in the test.
  std::string logText() {
    std::fflush(log);
    std::rewind(log);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, log)) > 0) s.append(buf, n);
    return s;
  }

  // A missing answer fails the test but yields an empty object, so that the empty optional is
  // never dereferenced.
  bj::object answer(const std::string& line) {
    auto a = server.handle(line);
    EXPECT_TRUE(a) << line;
    return a ? bj::parse(*a).as_object() : bj::object{};
  }

  // The tool result envelope of one call: (text, isError).
  std::pair<std::string, bool> callTool(const std::string& name, const std::string& arguments = "") {
    // Name and arguments are pasted in unescaped, so callers must pass valid JSON text. The brace
    // opened here is closed by the final "}}" together with the request's own, and empty arguments
    // leave the member out altogether.
    std::string params = R"({"name":")" + name + "\"";
    if (!arguments.empty()) params += ",\"arguments\":" + arguments;
    auto r = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}}");
    auto& env = r.at("result").as_object();
    auto& content = env.at("content").as_array();
    EXPECT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].at("type"), "text");
    return {std::string(content[0].at("text").as_string()), env.at("isError").as_bool()};
  }

  // Members are initialised in this order, and it matters: the bridge takes the caller, and the
  // server takes the bridge and the log.
  std::FILE* log;
  std::shared_ptr<FakeCaller> caller;
  Bridge bridge;
  Server server;
};

// Three reasons for silence are mixed here: text that is no JSON object, a method or jsonrpc
// member of the wrong type, and well-formed messages without an id.
TEST_F(ServerTest, LinesThatAreNoRequestGetNoAnswer) {
  for (const char* line : {"", "   \t", "not json", "[1,2]", "null", R"({"id":1,"method":5})",
                           R"({"id":1,"jsonrpc":2,"method":"ping"})", R"({"method":"tools/list"})",
                           R"({"jsonrpc":"2.0","method":"notifications/initialized"})"})
    EXPECT_FALSE(server.handle(line)) << line;
}

// Whitespace inside an id may go, but its digits may not: 1.50 would come back altered if it were
// parsed as a number and written again.
TEST_F(ServerTest, EchoesTheIdAsReceived) {
  struct Case {
    std::string id, echoed;
  } cases[] = {{"7", "7"}, {R"("abc")", R"("abc")"}, {"null", "null"}, {R"({ "a" : [1, 2] })", R"({"a":[1,2]})"},
               {"1.50", "1.50"}};
  for (auto& c : cases) {
    auto a = server.handle(R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"ping"})");
    ASSERT_TRUE(a) << c.id;
    EXPECT_EQ(*a, R"({"jsonrpc":"2.0","id":)" + c.echoed + R"(,"result":{}})");
  }
}

// A missing version and "1.0" are both accepted, and the answer says "2.0" in either case.
TEST_F(ServerTest, AnswersWhateverTheJsonrpcMemberSaysAndMatchesNamesInAnyCase) {
  EXPECT_EQ(*server.handle(R"({"id":2,"method":"ping"})"), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(*server.handle(R"({"jsonrpc":"1.0","ID":3,"Method":"ping"})"), R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

TEST_F(ServerTest, UnknownMethodsAreJsonRpcErrors) {
  auto r = answer(R"({"jsonrpc":"2.0","id":"x","method":"resources/list"})");
  EXPECT_FALSE(r.contains("result"));
  EXPECT_EQ(r.at("error"), bj::parse(R"({"code":-32601,"message":"Method not found: resources/list"})"));
}

// The number 12 and the array are unusable params that must still give a working handshake. The
// default is spelled out, so changing kDefaultProtocolVersion fails this test until it is updated
// too.
TEST_F(ServerTest, InitializeEchoesTheClientVersionOrTheDefault) {
  struct Case {
    std::string params, version;
  } cases[] = {{R"({"protocolVersion":"1999-01-01"})", "1999-01-01"},
               {R"({"protocolversion":"anything"})", "anything"},
               {R"({"protocolVersion":""})", "2025-06-18"},
               {R"({"protocolVersion":12})", "2025-06-18"},
               {"[]", "2025-06-18"},
               {"", "2025-06-18"}};
  for (auto& c : cases) {
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"initialize")";
    // The empty case sends no params member at all, which differs from sending an empty one.
    if (!c.params.empty()) line += ",\"params\":" + c.params;
    auto result = answer(line + "}").at("result").as_object();
    EXPECT_EQ(result.at("protocolVersion"), c.version.c_str()) << c.params;
    EXPECT_EQ(result.at("capabilities"), bj::parse(R"({"tools":{}})"));
    EXPECT_EQ(result.at("serverInfo"), bj::parse(R"({"name":"wendrift","version":"1.2.3"})"));
    std::string instructions(result.at("instructions").as_string());
    // Ten line breaks are the five blank-line gaps between the six paragraphs of the instructions.
    EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 10);
    EXPECT_NE(instructions.back(), '\n');
  }
  EXPECT_TRUE(caller->calls.empty());
}

TEST_F(ServerTest, ToolsListNeedsNoDaemonAndKeepsHtmlCharacters) {
  auto a = server.handle(R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"cursor":"x"}})");
  ASSERT_TRUE(a);
  // This text comes from a tool's description and would not be found if < and > were written as
  // escapes.
  EXPECT_NE(a->find("<project>/<service>"), std::string::npos);
  auto tools = bj::parse(*a).at("result").at("tools").as_array();
  // Adding or removing a tool means changing this number.
  ASSERT_EQ(tools.size(), 26u);
  EXPECT_EQ(bj::parse(*a).at("id"), 7);
  for (auto& t : tools) {
    // The server omits an empty title or empty annotations, so this check obliges every registered
    // tool to supply both.
    for (const char* key : {"name", "title", "description", "inputSchema", "annotations"})
      EXPECT_TRUE(t.as_object().contains(key)) << t.at("name") << " " << key;
  }
  EXPECT_TRUE(caller->calls.empty());
}

TEST_F(ServerTest, MalformedToolCallsAreRefusedWithoutTheDaemon) {
  auto envelopeOf = [&](const std::string& line) { return answer(line).at("result"); };
  EXPECT_EQ(envelopeOf(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"),
            bj::parse(R"({"content":[{"type":"text","text":"invalid tool call params"}],"isError":true})"));
  EXPECT_EQ(envelopeOf(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":3}})")
                .at("content").at(0).at("text"),
            "invalid tool call params");
  // Tool names are case-sensitive, unlike the member names of a message.
  EXPECT_EQ(callTool("Get_status"), std::make_pair(std::string("unknown tool: Get_status"), true));
  EXPECT_TRUE(caller->calls.empty());
}

// The first case refuses even a read tool, since disabled access outranks read_write. The last has
// no mcp settings at all and still gets the read-only text, which shows that missing settings mean
// enabled but without write access.
TEST_F(ServerTest, GateRefusals) {
  struct Case {
    std::string settings, tool, text;
  } cases[] = {
      {R"({"daemon":{"mcp":{"enabled":false,"access":"read_write"}}})", "get_status",
       "MCP access is disabled — enable it in Wendrift settings."},
      {R"({"daemon":{"mcp":{"access":"read_only"}}})", "pause_public_url",
       "MCP is read-only. Turn on write access in Wendrift → Settings → AI agents, or run `wendrift mcp access "
       "read_write`."},
      {R"({"daemon":{"mcp":{"access":"READ_WRITE"}}})", "set_password",
       "MCP is read-only. Turn on write access in Wendrift → Settings → AI agents, or run `wendrift mcp access "
       "read_write`."},
      {R"({"daemon":{}})", "clear_access",
       "MCP is read-only. Turn on write access in Wendrift → Settings → AI agents, or run `wendrift mcp access "
       "read_write`."},
  };
  for (auto& c : cases) {
    // Forgets the calls of the previous case, so that the check below sees only the gate's own
    // config.show.
    caller->calls.clear();
    caller->answer("config.show", c.settings);
    EXPECT_EQ(callTool(c.tool, R"({"url":"a.example"})"), std::make_pair(c.text, true)) << c.settings;
    EXPECT_EQ(caller->methods(), std::vector<std::string>{"config.show"}) << "no usage event, no handler";
  }
  EXPECT_EQ(logText(), "") << "refusals leave no audit line";
}

TEST_F(ServerTest, ReadToolsRunUnderReadOnlyAccessAndSendTheUsageEvent) {
  caller->answer("config.show", R"({"daemon":{"mcp":{"access":"read_only"}}})");
  caller->answer("request-inspector.status", R"({"disk_used":0,"enabled":false,"entries":0,"memory_used":0})");
  EXPECT_EQ(callTool("get_status"),
            std::make_pair(std::string(R"({"disk_used":0,"enabled":false,"entries":0,"memory_used":0})"), false));
  // The order is part of the check: gate first, then the handler's call, then the usage event.
  EXPECT_EQ(caller->methods(), (std::vector<std::string>{"config.show", "request-inspector.status", "analytics.capture"}));
  EXPECT_EQ(bj::parse(caller->calls.back().second),
            bj::parse(R"({"event":"mcp tool-call","properties":{"ok":true,"tool":"get_status"}})"));
  caller->answer("request-inspector.enable", R"({"status":"enabled"})");
  // Switches capture on and yet runs under read-only access without an audit line, so it is
  // registered as a read tool.
  EXPECT_EQ(callTool("enable_capture"), std::make_pair(std::string("Traffic capture enabled."), false));
  EXPECT_EQ(logText(), "") << "read tools leave no audit line";
}

TEST_F(ServerTest, GateAndDaemonFailuresAreToolTexts) {
  caller->fail("config.show", client::rpcError(-32603, "boom"));
  EXPECT_EQ(callTool("get_status"), std::make_pair(std::string("RPC error -32603: boom"), true));
  // The settings have the wrong shape here. Only the error flag is checked, which leaves the
  // wording of the decoding error free.
  caller->answer("config.show", R"({"daemon":{"mcp":[]}})");
  EXPECT_TRUE(callTool("get_status").second);
  caller->answer("config.show", "{}");
  caller->fail("request-inspector.status", Error("Connection closed"));
  // Handler and usage event both fail here. The agent must see the handler's error, and the event
  // must still have been attempted, with ok set to false.
  caller->fail("analytics.capture", Error("no analytics"));
  EXPECT_EQ(callTool("get_status"), std::make_pair(std::string("Connection closed"), true));
  EXPECT_EQ(bj::parse(caller->calls.back().second).at("properties").at("ok"), false);
}

TEST_F(ServerTest, WriteToolsLeaveOneAuditLineWithSecretsMasked) {
  caller->answer("config.show", kReadWrite);
  caller->answer("tunnel.policy.set", R"({"status":"ok"})");
  // The password comes after the URL here but before it in the expected audit line, because
  // masking writes the arguments anew. The spaces in the next call survive, as its arguments hold
  // nothing to mask.
  auto [text, isError] = callTool("set_password", R"({"url":"https://a.example","password":"hunter2"})");
  EXPECT_FALSE(isError);
  EXPECT_NE(text.find("Password: hunter2\n"), std::string::npos) << "the agent gets the password it set";
  callTool("pause_public_url", R"({ "url" : "a.example" })");
  // Sent without arguments, so the handler gets an empty string and fails to decode it. The
  // attempt is audited all the same, with nothing after "args=".
  callTool("resume_public_url");
  EXPECT_EQ(logText(),
            "wendrift mcp: write tool=set_password args={\"password\":\"***\",\"url\":\"https://a.example\"} "
            "result=ok\n"
            "wendrift mcp: write tool=pause_public_url args={ \"url\" : \"a.example\" } "
            "result=error: no public URL matching \"a.example\" — run list_public_urls to see current URLs\n"
            "wendrift mcp: write tool=resume_public_url args= "
            "result=error: invalid arguments: unexpected end of JSON input\n");
  EXPECT_EQ(caller->methods().back(), "analytics.capture");
}

// serve() over real descriptors: framing, line ends and the line limit.
class ServeTest : public ServerTest {
 protected:
  struct Run {
    std::string out, err;
    std::optional<std::string> failure;
  };

  // Keeps an exception as text instead of letting it through, so that a test can still examine the
  // output written before the failure.
  Run run(const std::string& input, std::size_t maxLine = kMaxLineBytes) {
    wendrift::testing::TempDir tmp;
    std::string inPath = tmp.file("in");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(inPath, std::ios::binary) << input;
    int in = ::open(inPath.c_str(), O_RDONLY);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Run r;
    try {
      serve(server, in, out, err, maxLine);
    } catch (const std::exception& e) {
      r.failure = e.what();
    }
    ::close(in);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // Closes the stream after reading it, so each one can be passed in only once.
  static std::string slurp(std::FILE* f) {
    std::rewind(f);
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }
};

TEST_F(ServeTest, AnswersLineByLineUntilTheEnd) {
  // Two blank lines, garbage, a request ending in "\r\n", a notification and a request without a
  // line end. Only the two requests with an id are answered.
  auto r = run("\n  \ngarbage\n{\"id\":1,\"method\":\"ping\"}\r\n{\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}");
  EXPECT_FALSE(r.failure);
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  EXPECT_EQ(r.err, "wendrift mcp: ready (stdio)\n");
}

TEST_F(ServeTest, ALineMustFitWithItsLineEnd) {
  std::string ping = R"({"id":1,"method":"ping"})";  // 24 bytes
  // The limit is 25 bytes: 24 for the message and one for its line break.
  auto fits = run(ping + "\n" + ping + "\n", ping.size() + 1);
  EXPECT_FALSE(fits.failure);
  EXPECT_EQ(std::count(fits.out.begin(), fits.out.end(), '\n'), 2);

  auto tooLong = run(ping + "\n" + ping + " \n", ping.size() + 1);
  ASSERT_TRUE(tooLong.failure);
  EXPECT_NE(tooLong.failure->find("line too long"), std::string::npos);
  EXPECT_EQ(std::count(tooLong.out.begin(), tooLong.out.end(), '\n'), 1) << "the first line was answered";
}

TEST_F(ServeTest, TakesLinesUpToTenMebibytes) {
  std::string head = R"({"id":1,"method":"ping","params":")";
  // The filler leaves room for the head, the two closing characters and the line break. The line
  // is thus 10485759 bytes long and reaches the limit of 10485760 with its line end. A ping
  // ignores its params, so their content does not matter.
  std::string line = head + std::string(kMaxLineBytes - 1 - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(line.size(), kMaxLineBytes - 1);
  auto r = run(line + "\n");
  EXPECT_FALSE(r.failure);
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  // One more byte passes the limit. It also spoils the JSON, but the reader throws before anything
  // is parsed.
  EXPECT_TRUE(run(line + "a\n").failure);
}

TEST(ServeWrite, AFailedWriteEndsTheLoopWithAMessage) {
  auto caller = std::make_shared<FakeCaller>();
  Bridge bridge(caller);
  std::FILE* log = std::tmpfile();
  Server server(bridge, "v", log);
  wendrift::testing::TempDir tmp;
  std::string inPath = tmp.file("in");
  std::ofstream(inPath) << "{\"id\":1,\"method\":\"ping\"}\n";
  int in = ::open(inPath.c_str(), O_RDONLY);
  // On Linux, writes to this device fail as if the disk were full.
  std::FILE* out = std::fopen("/dev/full", "w");
  ASSERT_NE(out, nullptr);
  // Without a buffer the failure shows in fwrite, the branch that prints a message. With one it
  // would first show in fflush, which throws without printing.
  std::setvbuf(out, nullptr, _IONBF, 0);
  // The log also serves as the error stream, so it holds the ready line followed by the write
  // error.
  EXPECT_THROW(serve(server, in, out, log, kMaxLineBytes), Error);
  std::fclose(out);
  ::close(in);
  std::rewind(log);
  char buf[256] = {};
  // Reading one byte less than the zeroed buffer holds keeps the text terminated.
  std::fread(buf, 1, sizeof buf - 1, log);
  EXPECT_NE(std::string(buf).find("wendrift mcp: write error: "), std::string::npos) << buf;
  std::fclose(log);
}

}  // namespace
}  // namespace wendrift::mcp
