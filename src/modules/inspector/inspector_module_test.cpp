// The inspector module in a running daemon: its methods over the socket, the
// notifications clients receive, the bus topics and the limits taken from
// the settings.

#include "modules/inspector/inspector_module.hpp"

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "bus/bus.hpp"
#include "config/config.hpp"
#include "configstore/store.hpp"
#include "modules/inspector/daemon_harness_test.hpp"

namespace wendrift::inspector {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using models::CapturedRequest;
using models::CapturedResponse;
using testsupport::InspectorDaemon;
using testsupport::RpcClient;

// Gives a 32-character id made of 31 copies of fill and one last character. Two ids with the same
// fill differ in their final character alone, which the prefix test relies on.
std::string hexId(char fill, char last) { return std::string(31, fill) + last; }

// Builds the record of a request but not its body: the body is used here for the size and the
// saved flag, and the tests hand it to pushRequest as a second argument. Both calls must get the
// same text, or the record's size no longer fits the bytes stored.
CapturedRequest request(const std::string& id, const std::string& body = "") {
  CapturedRequest r;
  r.id = id;
  r.method = "POST";
  r.url = "http://127.0.0.1:3000/api/items?page=2";
  r.host = "127.0.0.1:3000";
  // Deliberately different from host, so that the export test can tell the public address from the
  // local one.
  r.originalHost = "app.example.test";
  r.path = "/api/items?page=2";
  r.headers = {{"content-type", "application/json"}, {"host", "127.0.0.1:3000"}};
  r.bodySize = static_cast<std::int64_t>(body.size());
  r.isBodySaved = !body.empty();
  r.timestamp = now();
  return r;
}

CapturedResponse response(const std::string& id, const std::string& body = "") {
  CapturedResponse r;
  r.requestId = id;
  r.statusCode = 201;
  r.headers = {{"content-type", "text/plain"}};
  // Both sizes are the full length, so the record describes a body that was captured whole.
  r.bodySize = r.bodyBytes = static_cast<std::int64_t>(body.size());
  r.isBodySaved = !body.empty();
  r.duration = std::chrono::milliseconds(12);
  r.timestamp = now();
  return r;
}

// For a module without a daemon: one task run on io until it is done.
template <class T>
T runToEnd(boost::asio::io_context& io, modules::Task<T> t) {
  // use_future carries the task's result, or the exception it ended with, to f.get(), so a
  // throwing task fails the test that ran it.
  auto f = boost::asio::co_spawn(io, std::move(t), boost::asio::use_future);
  io.run();
  // An io_context that has run out of work stays stopped, and a later run() would return at once.
  // The restart lets a test call runToEnd repeatedly on one io.
  io.restart();
  return f.get();
}

bool isNote(const std::string& want, const std::string& method, const bj::value&) { return method == want; }

// Follows one capture session from start to clear. The pushes go straight into the module, while
// everything a client could see is read back through the socket.
TEST(InspectorModule, CaptureSwitchListsBodiesAndClearOverTheSocket) {
  InspectorDaemon d;
  RpcClient c(d.cfg.socketPath);

  EXPECT_EQ(c.result("request-inspector.status"),
            bj::parse(R"({"enabled":false,"entries":0,"memory_used":0,"disk_used":0})"));
  EXPECT_EQ(c.result("request-inspector.get-requests"), bj::array());
  EXPECT_EQ(c.result("request-inspector.get-responses"), bj::array());
  EXPECT_FALSE(fs::exists(fs::path(d.cfg.dataDir) / "inspector" / "0123456789abcdef0123456789abcdef.body"));

  // Off at start: pushes leave nothing and announce nothing.
  auto off = hexId('0', '1');
  // Pushed while capture is off. The id is kept so that the lists and the notes can later be shown
  // to lack it.
  d.module->pushRequest(request(off, "{}"), "{}");
  d.module->pushResponse(response(off, "ok"), "ok");
  EXPECT_EQ(c.result("request-inspector.enable"), bj::parse(R"({"status":"enabled"})"));
  EXPECT_TRUE(d.module->enabled());

  auto a = hexId('a', '1'), b = hexId('b', '2');
  // The odd spacing and the trailing zero in 1.50 matter: the body check further down expects new
  // layout but the number's text unchanged.
  d.module->pushRequest(request(a, R"({"n": 1.50})"), R"({"n": 1.50})");
  d.module->pushResponse(response(a, "created"), "created");
  d.module->pushRequest(request(b), "");

  // Matches any note of the module, not just new-request, so that the check on the front of the
  // notes really tests which one came first.
  auto first = c.waitNote([](auto& m, auto&) { return m.rfind("request-inspector.", 0) == 0; });
  ASSERT_TRUE(first);
  EXPECT_EQ(c.notes().front().at("method"), "request-inspector.new-request");
  // The note's params are compared with the stored record turned to JSON, so a field missing from
  // either side fails here.
  EXPECT_EQ(*first, bj::value_from(d.module->store()->findRequest(a).value()));
  auto resp = c.waitNote([&](auto& m, auto&) { return isNote("request-inspector.new-response", m, {}); });
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->at("request_id"), bj::value(a));
  EXPECT_EQ(resp->at("status_code"), 201);
  // Request b was pushed last. Waiting for its note gives notes of the earlier pushes time to
  // arrive before the loop looks through them.
  ASSERT_TRUE(c.waitNote([&](auto& m, auto& p) { return m == "request-inspector.new-request" && p.at("id") == bj::value(b); }));
  for (auto& n : c.notes()) {
    auto& p = n.at("params").as_object();
    // Request notes name their record in id and response notes in request_id, so the look-up falls
    // back from one to the other.
    auto* id = p.if_contains("id") ? p.if_contains("id") : p.if_contains("request_id");
    EXPECT_NE(*id, bj::value(off)) << "a push while capture was off was announced";
  }

  auto list = c.result("request-inspector.get-requests").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), bj::value(b)) << "newest first";
  EXPECT_EQ(list[1].at("id"), bj::value(a));
  EXPECT_EQ(c.result("request-inspector.get-responses").as_array().size(), 1u);
  auto status = c.result("request-inspector.status").as_object();
  EXPECT_EQ(status.at("enabled"), true);
  // Entries counts requests: two were pushed, and the one response does not make it three.
  EXPECT_EQ(status.at("entries"), 2);
  // The 11 bytes of {"n": 1.50} plus the 7 of "created". Request b has an empty body and adds
  // nothing.
  EXPECT_EQ(status.at("memory_used"), 11 + 7);

  auto body = c.result("request-inspector.get-request-body", R"({"id":")" + a + R"("})");
  EXPECT_EQ(body.at("type"), "json");
  // JSON bodies come back indented, but 1.50 must not turn into 1.5, as it would after a round
  // trip through a double.
  EXPECT_EQ(body.at("content"), "{\n  \"n\": 1.50\n}");
  EXPECT_EQ(c.result("request-inspector.get-response-body", R"({"request_id":")" + a + R"("})").at("content"),
            "created");
  // Ids shaped like paths and a missing id get the same answer as an unknown one. It arrives as an
  // ordinary result with an error_message, not as an RPC error, hence result() and not error().
  for (auto* params : {R"({"id":"../../etc/passwd"})", R"({"id":"/etc/passwd"})", R"({})"}) {
    auto got = c.result("request-inspector.get-request-body", params);
    EXPECT_EQ(got.at("error_message"), "body not found") << params;
  }
  // The request exists but was stored without a body, which is also reported inside the result.
  EXPECT_EQ(c.result("request-inspector.get-request-body", R"({"id":")" + b + R"("})").at("type"), "error");

  // Switching off keeps everything; clearing empties it.
  EXPECT_EQ(c.result("request-inspector.disable"), bj::parse(R"({"status":"disabled"})"));
  EXPECT_EQ(c.result("request-inspector.get-requests").as_array().size(), 2u);
  EXPECT_EQ(c.result("request-inspector.clear"), bj::parse(R"({"status":"cleared"})"));
  // Clearing leaves the switch as it was and brings memory_used from 18 back to 0.
  EXPECT_EQ(c.result("request-inspector.status"),
            bj::parse(R"({"enabled":false,"entries":0,"memory_used":0,"disk_used":0})"));
  EXPECT_EQ(c.result("request-inspector.get-responses"), bj::array());
}

TEST(InspectorModule, ErrorsCarryTheirExactTexts) {
  InspectorDaemon d;
  RpcClient c(d.cfg.socketPath);
  EXPECT_EQ(c.error("request-inspector.nope"), "Unknown method: request-inspector.nope");
  // No params are sent at all, so the parser meets the end of the input at once. The wording is
  // that of Go's encoding/json, and clients may see it verbatim.
  EXPECT_EQ(c.error("request-inspector.get-request-body"), "Invalid params: unexpected end of JSON input");
  EXPECT_EQ(c.error("request-inspector.get-response-body", R"({"request_id":5})"),
            "Invalid params: json: cannot unmarshal number into field request_id of type string");
  EXPECT_EQ(c.error("request-inspector.export", R"({"redact":"yes"})"),
            "Invalid params: json: cannot unmarshal string into field redact of type bool");
  // An array where an object is expected. Just the start of the message is fixed here: rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(c.error("request-inspector.replay", "[1]").rfind("Invalid params: ", 0), 0u);
}

TEST(InspectorModule, ExportsByWholeIdOrUniquePrefix) {
  InspectorDaemon d;
  RpcClient c(d.cfg.socketPath);
  c.result("request-inspector.enable");
  // Eight distinct characters and 24 of filler make a full 32-character id, whose beginning no
  // other id in this test shares.
  auto one = std::string("1234abcd") + std::string(24, 'e');
  // The twins share their first 31 characters, so any shorter form of either id is ambiguous and
  // the whole id is needed to pick one.
  auto twinA = hexId('5', 'a'), twinB = hexId('5', 'b');
  d.module->pushRequest(request(one, R"({"a":1})"), R"({"a":1})");
  d.module->pushResponse(response(one, "done"), "done");
  d.module->pushRequest(request(twinA), "");
  d.module->pushRequest(request(twinB), "");

  auto whole = c.result("request-inspector.export", R"({"id":")" + one + R"(","format":"json"})");
  auto prefix = c.result("request-inspector.export", R"({"id":"1234abcd","format":"json"})");
  // The results must be equal as a whole, so nothing in an export may depend on how the id was
  // written.
  EXPECT_EQ(prefix, whole);
  auto exchange = bj::parse(whole.at("content").as_string());
  EXPECT_EQ(exchange.at("id"), bj::value(one));
  EXPECT_EQ(exchange.at("response").at("status_code"), 201);
  EXPECT_EQ(exchange.at("request").at("body").at("text"), R"({"a":1})");
  EXPECT_EQ(exchange.at("request").at("public_url"), "https://app.example.test/api/items?page=2");

  // Without a format the export is Markdown, and four characters are enough as long as one request
  // matches.
  auto markdown = c.result("request-inspector.export", R"({"id":"1234"})");
  EXPECT_EQ(markdown.at("mime"), "text/markdown");
  auto noResponse =
      c.result("request-inspector.export", R"({"id":"1234","format":"json","include_response":false})");
  // With include_response off the key is absent altogether; a null value under it would fail this
  // check.
  EXPECT_EQ(bj::parse(noResponse.at("content").as_string()).as_object().if_contains("response"), nullptr);
  // The exact id wins over the ids it begins.
  EXPECT_EQ(bj::parse(c.result("request-inspector.export", R"({"id":")" + twinA + R"(","format":"json"})")
                          .at("content")
                          .as_string())
                .at("id"),
            bj::value(twinA));

  // The rows also fix the order of the checks. The request is looked up first, so "ffff" with
  // format xml is reported as not found, and the bad format shows once the id matches. A missing
  // id counts as not found, not as ambiguous.
  struct Case {
    std::string params, message;
  } cases[] = {
      {R"({"id":"5555"})", R"(ambiguous id "5555" matches 2 requests; use more characters)"},
      {R"({"id":"ffff"})", "Request not found"},
      {R"({})", "Request not found"},
      {R"({"id":"ffff","format":"xml"})", "Request not found"},
      {R"({"id":"1234","format":"xml"})", R"(unknown format: "xml")"},
  };
  for (auto& k : cases) EXPECT_EQ(c.error("request-inspector.export", k.params), k.message) << k.params;
}

// Announcements are built only while someone listens, so whoever comes later
// must get every later one all the same: a client connecting after the daemon
// started, and a bus subscriber after the first pushes.
TEST(InspectorModule, ClientsConnectingLaterGetTheLaterAnnouncements) {
  InspectorDaemon d;
  // Enabled from within: no client has ever connected. One full expression,
  // so the arguments outlive the call.
  boost::asio::co_spawn(d.rt.executor(), d.module->handleRPC(Context(), "request-inspector.enable", ""),
                        boost::asio::use_future)
      .get();
  // One id is pushed before a client connects and one after, so a note can be traced to its side
  // of the connection.
  auto unheard = hexId('c', '1'), heard = hexId('d', '2');
  d.module->pushRequest(request(unheard, "x"), "x");
  ASSERT_TRUE(d.module->store()->findRequest(unheard)) << "stored with nobody listening";

  RpcClient c(d.cfg.socketPath);
  c.result("request-inspector.status");  // answered: the server counts this client
  d.module->pushRequest(request(heard, "y"), "y");
  d.module->pushResponse(response(heard, "z"), "z");
  // Takes the first new-request note of any id. If the earlier push were delivered late to the new
  // client, the comparison below would meet the wrong record.
  auto note = c.waitNote([](auto& m, auto&) { return m == "request-inspector.new-request"; });
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, bj::value_from(d.module->store()->findRequest(heard).value()));
  auto answer = c.waitNote([](auto& m, auto&) { return m == "request-inspector.new-response"; });
  ASSERT_TRUE(answer);
  // One response was pushed in this test, so the front of the list is that one whatever the order.
  EXPECT_EQ(*answer, bj::value_from(d.module->store()->responses().front()));
}

// The same with hand-made dependencies: a bus subscriber that comes after the
// first pushes, and clients that the server says are there only later.
TEST(InspectorModule, BusSubscribersArrivingLaterGetTheLaterAnnouncements) {
  wendrift::testing::TempDir home;
  auto bus = std::make_shared<bus::EventBus>();
  auto cfg = std::make_shared<config::Config>();
  cfg->dataDir = home.path();
  // Captured by reference in hasClients below, so changing it later in the test changes what the
  // module is told at its next question.
  bool clients = false;
  std::vector<std::string> notified;
  // No settings store is given, so the module has to come up without one.
  modules::Deps deps;
  deps.bus = bus;
  deps.config = cfg;
  deps.notify = [&](const std::string& m, std::optional<bj::value>) { notified.push_back(m); };
  deps.hasClients = [&] { return clients; };
  auto module = std::make_shared<InspectorModule>();
  boost::asio::io_context io;
  // A templated lambda, because init and handleRPC return tasks of different result types. Each
  // call finishes its task on this thread before the next line runs.
  auto run = [&]<class T>(modules::Task<T> t) { return runToEnd(io, std::move(t)); };
  run(module->init(Context(), deps));
  run(module->handleRPC(Context(), "request-inspector.enable", ""));

  std::vector<bus::Event> published;
  auto ids = std::vector<std::string>{hexId('1', '1'), hexId('2', '2'), hexId('3', '3')};
  // Neither a subscriber nor a client exists yet: the record is stored and nothing else happens.
  module->pushRequest(request(ids[0], "a"), "a");
  EXPECT_TRUE(notified.empty()) << "no client is there";
  bus->subscribe(bus::topics::kRequestNew, [&](const bus::Event& e) { published.push_back(e); });
  module->pushRequest(request(ids[1], "b"), "b");
  module->pushResponse(response(ids[1], "c"), "c");  // nobody on this topic
  clients = true;
  // The first push with both kinds of listener present, so it is both published and notified.
  module->pushRequest(request(ids[2]), "");

  ASSERT_EQ(module->store()->requests().size(), 3u);
  // Three requests are stored, but the first came before the subscription, which leaves ids[1] and
  // ids[2]. Of these just ids[2] was pushed with clients set, hence the single notification below.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(*published[0].data, bj::value_from(module->store()->findRequest(ids[1]).value()));
  EXPECT_EQ(published[1].data->at("id"), bj::value(ids[2]));
  EXPECT_EQ(notified, std::vector<std::string>{"request-inspector.new-request"});
}

// The module on its own, with hand-made dependencies: the settings' limits,
// the folder emptied at init, and the bus topics.
TEST(InspectorModule, LimitsFromSettingsAndBusTopics) {
  wendrift::testing::TempDir home;
  auto dataDir = fs::path(home.path());
  fs::create_directories(dataDir / "inspector");
  // A body file left from an earlier run. The temporary stream closes at the end of the statement,
  // so the file is complete before init looks at the folder.
  std::ofstream(dataDir / "inspector" / "resp_0123456789abcdef0123456789abcdef.body") << "stale";
  auto configFile = (dataDir / "config.yml").string();
  // Two usable values, 2 and 4, and two unusable ones, 0 and -5. The disk cap is left out, so the
  // limits checked below cover set, rejected and absent settings.
  std::ofstream(configFile) << "inspector:\n  max_entries: 2\n  max_body_size: 0\n  body_memory_threshold: 4\n"
                               "  body_memory_cap: -5\n";

  auto bus = std::make_shared<bus::EventBus>();
  auto store = std::make_shared<configstore::Store>(configFile, (dataDir / "projects").string(), bus, Logger());
  store->load();
  std::vector<std::pair<std::string, bj::value>> notified;
  std::vector<bus::Event> published;
  // Both topics feed one vector, so the order between requests and the response can be checked
  // too.
  for (auto* topic : {bus::topics::kRequestNew, bus::topics::kResponseNew})
    bus->subscribe(topic, [&](const bus::Event& e) { published.push_back(e); });
  auto cfg = std::make_shared<config::Config>();
  cfg->dataDir = dataDir.string();
  modules::Deps deps;
  deps.store = store;
  deps.bus = bus;
  deps.config = cfg;
  // value() throws when a notification has no params, so each one must carry its record.
  // hasClients stays unset here, and the notifications are expected all the same.
  deps.notify = [&](const std::string& m, std::optional<bj::value> p) { notified.emplace_back(m, p.value()); };

  auto module = std::make_shared<InspectorModule>();
  EXPECT_EQ(module->maxBodySize(), 10485760) << "capturers without an inspector keep the default";
  boost::asio::io_context io;
  auto run = [&]<class T>(modules::Task<T> t) { return runToEnd(io, std::move(t)); };
  run(module->init(Context(), deps));
  run(module->start(Context()));
  EXPECT_EQ(module->name(), "request-inspector");
  // Neither init nor start switches capture on; it takes the enable call below.
  EXPECT_FALSE(module->enabled());
  EXPECT_FALSE(fs::exists(dataDir / "inspector" / "resp_0123456789abcdef0123456789abcdef.body"));
  auto limits = module->store()->config();
  EXPECT_EQ(limits.maxEntries, 2);
  // The 0 from the settings is replaced by the default of 10485760, and the -5 of the memory cap
  // by 52428800 in the same way.
  EXPECT_EQ(limits.maxBodySize, 10485760);
  EXPECT_EQ(limits.bodyMemoryThreshold, 4);
  EXPECT_EQ(limits.bodyMemoryCap, 52428800);
  EXPECT_EQ(limits.bodyDiskCap, 524288000);

  run(module->handleRPC(Context(), "request-inspector.enable", ""));
  std::vector<std::string> ids = {hexId('1', '1'), hexId('2', '2'), hexId('3', '3')};
  // Each body has 5 bytes, one above the threshold of 4, so it goes to a file. With two entries
  // allowed, the third push drops ids[0].
  for (auto& id : ids) module->pushRequest(request(id, "12345"), "12345");
  module->pushResponse(response(ids[2]), "");
  auto kept = module->store()->requests();
  ASSERT_EQ(kept.size(), 2u);
  // The list is newest first, so the back is the oldest survivor.
  EXPECT_EQ(kept.back().id, ids[1]);
  EXPECT_FALSE(fs::exists(dataDir / "inspector" / (ids[0] + ".body"))) << "trimmed with its record";
  EXPECT_TRUE(fs::exists(dataDir / "inspector" / (ids[2] + ".body"))) << "above the threshold: a file";

  // Three requests and one response make four on each channel. Trimming ids[0] later does not take
  // back its announcement.
  ASSERT_EQ(published.size(), 4u);
  ASSERT_EQ(notified.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(published[i].topic, "request.new");
    EXPECT_EQ(notified[i].first, "request-inspector.new-request");
    EXPECT_EQ(published[i].data->at("id"), bj::value(ids[i]));
    // Bus and clients get the same payload, in the same order.
    EXPECT_EQ(notified[i].second, *published[i].data);
  }
  EXPECT_EQ(published[3].topic, "response.new");
  EXPECT_EQ(notified[3].first, "request-inspector.new-response");
  EXPECT_EQ(notified[3].second.at("request_id"), bj::value(ids[2]));
}

}  // namespace
}  // namespace wendrift::inspector
