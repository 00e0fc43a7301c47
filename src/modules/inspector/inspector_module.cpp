/*
 * Stores captured traffic, tells listeners about new records and answers the request-inspector
 * calls from the same store. init builds the store and then the queue, and must come before start
 * and the RPC calls, which go straight to the store. Captures come in through the two direct
 * pushes or through the queue, whose batches end in storeBatch; on both ways a record is announced
 * only after the store has taken it. A replay runs on a task of its own and brings its result back
 * through the direct pushes, so it is stored and announced like other traffic.
 */
#include "modules/inspector/inspector_module.hpp"

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/params.hpp"
#include "base/spawn.hpp"
#include "base/strings.hpp"
#include "bus/bus.hpp"
#include "config/config.hpp"
#include "configstore/header_template.hpp"
#include "configstore/store.hpp"
#include "inspectorexport/render.hpp"
#include "modules/inspector/replay_client.hpp"

namespace wendrift::inspector {

namespace asio = boost::asio;
namespace bj = boost::json;
using models::CapturedRequest;
using models::CapturedResponse;

namespace {

// Names sent to the connected clients; the event bus uses its own topics for the same events.
constexpr const char* kNewRequest = "request-inspector.new-request";
constexpr const char* kNewResponse = "request-inspector.new-response";

// Kept in lower case, since answerHeaders compares them with lower-cased names.
const char* const kHopByHop[] = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
                                 "trailer"};

// Works for record types that Boost.JSON can convert with value_from.
template <class Record>
bj::value arrayOf(const std::vector<Record>& records) {
  bj::array out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back(bj::value_from(r));
  return out;
}

// The request to send again: captured headers with the host apart, and the
// framing left to the client so an evicted body is not announced.
OutgoingRequest replayRequest(const CapturedRequest& original, std::string url, std::string body) {
  OutgoingRequest out{original.method, std::move(url), "", {}, std::move(body)};
  for (auto& [name, value] : original.headers) {
    // The lower-cased name serves the comparison only; the header goes out under its canonical
    // spelling.
    auto lower = toLower(name);
    if (lower == "host")
      out.host = value;
    else if (lower != "content-length" && lower != "transfer-encoding")
      out.headers.emplace_back(configstore::canonicalHeaderKey(name), value);
  }
  return out;
}

// Rebuilds the header list as a map with lower-cased names, without the hop-by-hop ones. Repeated
// headers are joined in the order they came: "Vary: a" and "vary: b" become "vary" with "a, b".
models::Headers answerHeaders(const IncomingResponse& answer) {
  models::Headers out;
  for (auto& [name, value] : answer.headers) {
    auto lower = toLower(name);
    if (std::find(std::begin(kHopByHop), std::end(kHopByHop), lower) != std::end(kHopByHop)) continue;
    // try_emplace leaves an existing entry alone, so the earlier value is still there to append
    // to.
    auto [it, inserted] = out.try_emplace(lower, value);
    if (!inserted) it->second += ", " + value;
  }
  return out;
}

// Describes the replay as a new request that keeps the project, service, endpoint and headers of
// the original. The host is the one sent, or the authority of the URL when the original had no
// host header.
CapturedRequest replayedRecord(const std::string& newId, const CapturedRequest& original, const std::string& url,
                               const std::string& hostSent, const std::string& body) {
  CapturedRequest r;
  r.id = newId;
  r.projectId = original.projectId;
  r.serviceId = original.serviceId;
  r.endpointIdx = original.endpointIdx;
  r.method = original.method;
  r.url = url;
  r.host = hostSent.empty() ? urlAuthority(url) : hostSent;
  r.originalHost = original.originalHost;
  r.path = original.path;
  r.headers = original.headers;
  // Taken from the body really sent: if the stored one was gone, this is 0 and the record says no
  // body is saved.
  r.bodySize = static_cast<std::int64_t>(body.size());
  r.isBodySaved = !body.empty();
  r.isReplayed = true;
  r.timestamp = now();
  return r;
}

// The response record and the body bytes kept; a missing answer is a 502.
std::pair<CapturedResponse, std::string> answerRecord(const std::string& newId,
                                                      std::optional<IncomingResponse> answer, std::int64_t limit,
                                                      std::chrono::nanoseconds elapsed) {
  CapturedResponse r;
  r.requestId = newId;
  r.duration = elapsed;
  r.timestamp = now();
  // The duration set above is kept for a failed call too, so the record shows how long it took to
  // fail.
  if (!answer) {
    r.statusCode = 502;
    return {std::move(r), ""};
  }
  auto kept = std::move(answer->body);
  // The caller reads up to limit + 1 bytes, and that extra byte tells a full body from a cut one.
  // With a limit of 10, 10 bytes count as saved; 11 are cut to 10 and marked as not saved.
  r.isBodySaved = static_cast<std::int64_t>(kept.size()) <= limit;
  if (!r.isBodySaved) kept.resize(static_cast<size_t>(limit));
  r.statusCode = answer->status;
  r.headers = answerHeaders(*answer);
  // Must follow the cut and precede the move, so that both sizes match the bytes handed back.
  r.bodySize = r.bodyBytes = static_cast<std::int64_t>(kept.size());
  return {std::move(r), std::move(kept)};
}

}  // namespace

InspectorModule::InspectorModule(std::chrono::steady_clock::duration replayTimeout) : replayTimeout_(replayTimeout) {}

// Copies what it needs from deps, works out the limits, opens the store and then starts the queue.
modules::Task<void> InspectorModule::init(const Context&, const modules::Deps& deps) {
  bus_ = deps.bus;
  notify_ = deps.notify;
  hasClients_ = deps.hasClients;
  log_ = deps.log.with("module", "request-inspector");
  // Starts from the defaults; the inspector settings, if there are any, are laid over them.
  Config limits = kDefaultConfig;
  if (deps.store) {
    auto settings = deps.store->getDaemonConfig();
    if (settings && settings->inspector) limits = configWithOverrides(limits, *settings->inspector);
  }
  auto dir = std::filesystem::path(deps.config ? deps.config->dataDir : std::string()) / "inspector";
  auto store = std::make_shared<CaptureStore>(dir, limits, log_);
  store->open();
  // Set after open(), so an exception from there leaves store_ null and the module reports itself
  // as not enabled.
  store_ = std::move(store);
  // Made last, because its callback uses the store, the bus and the notifier. It captures a bare
  // this: a shared pointer would make the module own itself through the queue and never be freed.
  captures_ = std::make_unique<CaptureQueue>(static_cast<std::size_t>(limits.maxEntries),
                                             [this](CaptureQueue::Batch batch) { storeBatch(batch); });
  co_return;
}

// Needs init to have run, as it reads the store's folder for the log line.
modules::Task<void> InspectorModule::start(const Context&) {
  log_.info("inspector ready", {{"enabled", enabled()}, {"disk_dir", store_->bodyDir().string()}});
  co_return;
}

bool InspectorModule::enabled() const { return store_ && store_->enabled(); }

// Before init the default limit is given, so callers have a usable number at once.
std::int64_t InspectorModule::maxBodySize() const {
  return store_ ? store_->config().maxBodySize : kDefaultConfig.maxBodySize;
}

// Stores on the calling thread, unlike capture(), which goes through the queue. Who listens is
// asked just before the push.
void InspectorModule::pushRequest(CapturedRequest request, std::string body) {
  store(&CaptureStore::pushRequest, models::PackedRequest::pack(request), std::move(body), bus::topics::kRequestNew,
        kNewRequest, listeners(bus::topics::kRequestNew));
}

void InspectorModule::pushResponse(CapturedResponse response, std::string body) {
  store(&CaptureStore::pushResponse, models::PackedResponse::pack(response), std::move(body),
        bus::topics::kResponseNew, kNewResponse, listeners(bus::topics::kResponseNew));
}

// One body for both record types: the member pointer picks the store's push method, and topic and
// notification name the matching event. Nothing is announced when the push returns false.
template <class Record>
void InspectorModule::store(bool (CaptureStore::*push)(Record&&, models::CapturedBody&&, Record*), Record&& record,
                            models::CapturedBody&& body, const char* topic, const char* notification, Listeners to) {
  if (!store_) return;
  // Most captures are heard by nobody: the record then goes in without a copy.
  if (!to.bus && !to.clients) {
    ((*store_).*push)(std::move(record), std::move(body), nullptr);
    return;
  }
  // The record is moved into the store, so the push fills this copy for the announcement.
  Record stored;
  if (((*store_).*push)(std::move(record), std::move(body), &stored))
    announce(bj::value_from(stored.unpack()), topic, notification, to);
}

// Takes each exchange of the batch apart by moving from it; the nodes are not usable afterwards.
void InspectorModule::storeBatch(CaptureQueue::Batch batch) {
  if (!store_) return;
  // Asked once a batch: a listener that comes meanwhile hears from the next.
  const Listeners toRequests = listeners(bus::topics::kRequestNew);
  const Listeners toResponses = listeners(bus::topics::kResponseNew);
  // One listener of either kind sends the whole batch the slower way, where each record is pushed
  // and announced by itself.
  const bool heard = toRequests.bus || toRequests.clients || toResponses.bus || toResponses.clients;
  for (const auto& node : batch) {
    CapturedExchange& x = *node;
    // A failed push costs only its exchange.
    try {
      if (!heard) {
        store_->pushExchange(std::move(x.request), std::move(x.requestBody), std::move(x.response),
                             std::move(x.responseBody));
        continue;
      }
      // The request goes first so that listeners hear of it before its response. If this push
      // throws, the response is skipped with it.
      store(&CaptureStore::pushRequest, std::move(x.request), std::move(x.requestBody), bus::topics::kRequestNew,
            kNewRequest, toRequests);
      store(&CaptureStore::pushResponse, std::move(x.response), std::move(x.responseBody),
            bus::topics::kResponseNew, kNewResponse, toResponses);
    } catch (...) {
      // Logged and swallowed here, so the loop goes on with the next exchange.
      async::logTaskFailure(async::taskFailureLog(), "capture push", std::current_exception());
    }
  }
}

// Without a hasClients function, clients are assumed to be there as long as a notifier exists.
InspectorModule::Listeners InspectorModule::listeners(const char* topic) const {
  return {.bus = bus_ && bus_->hasSubscribers(topic), .clients = notify_ && (!hasClients_ || hasClients_())};
}

void InspectorModule::capture(CapturedExchange&& exchange) {
  if (captures_) captures_->push(std::move(exchange));
}

// On the pushing task, after the store's lock is released.
void InspectorModule::announce(bj::value record, const char* topic, const char* notification,
                               Listeners to) const {
  // With both kinds of listener the bus gets a copy, because the clients still need the value
  // below; with the bus alone it can be moved.
  if (to.bus && to.clients)
    bus_->publish(topic, record);
  else if (to.bus)
    bus_->publish(topic, std::move(record));
  if (to.clients) notify_(notification, std::move(record));
}

// Compares the method name with each known one in turn; a name that matches none ends in the throw
// at the bottom.
modules::Task<modules::RpcResult> InspectorModule::handleRPC(const Context&, const std::string& method,
                                                             const std::string& params) {
  if (method == "request-inspector.status") {
    auto s = store_->status();
    co_return bj::object{
        {"enabled", s.enabled}, {"entries", s.entries}, {"memory_used", s.memoryUsed}, {"disk_used", s.diskUsed}};
  }
  if (method == "request-inspector.enable") {
    store_->setEnabled(true);
    log_.info("inspector enabled");
    co_return modules::statusAnswer("enabled");
  }
  if (method == "request-inspector.disable") {
    store_->setEnabled(false);
    log_.info("inspector disabled");
    co_return modules::statusAnswer("disabled");
  }
  if (method == "request-inspector.clear") {
    store_->clear();
    co_return modules::statusAnswer("cleared");
  }
  if (method == "request-inspector.get-requests") co_return arrayOf(store_->requests());
  if (method == "request-inspector.get-responses") co_return arrayOf(store_->responses());
  if (method == "request-inspector.get-request-body" || method == "request-inspector.get-response-body") {
    // Both methods share this branch but name their parameter differently: "id" for the request
    // body, "request_id" for the response body. A missing one is looked up as an empty id.
    bool ofRequest = method == "request-inspector.get-request-body";
    std::string id;
    try {
      auto p = params::decodeObject(params);
      id = params::optionalString(p, ofRequest ? "id" : "request_id").value_or("");
    } catch (const std::exception& e) {
      modules::throwInvalidParams(e);
    }
    co_return bj::value_from(ofRequest ? store_->requestBody(id) : store_->responseBody(id));
  }
  if (method == "request-inspector.export") co_return handleExport(params);
  if (method == "request-inspector.replay") {
    auto reply = co_await handleReplay(params);
    co_return reply;
  }
  modules::throwUnknownMethod(method);
}

// Only id matters for finding the exchange; the rest has defaults: markdown, no redaction,
// response included. Parameters that do not decode are reported as invalid params, an unknown id
// as "Request not found".
bj::value InspectorModule::handleExport(const std::string& raw) const {
  std::string id, format;
  bool redact = false, includeResponse = true;
  try {
    auto p = params::decodeObject(raw);
    id = params::optionalString(p, "id").value_or("");
    format = params::optionalString(p, "format").value_or("");
    redact = params::optionalBool(p, "redact").value_or(false);
    includeResponse = params::optionalBool(p, "include_response").value_or(true);
  } catch (const std::exception& e) {
    modules::throwInvalidParams(e);
  }
  // Checked after decoding, so an empty format counts the same as a missing one.
  if (format.empty()) format = "markdown";
  // Base64 for binary bodies is asked for only when the format is "har".
  auto exchange = store_->exportExchange(id, format == "har");
  if (!exchange) throw Error("Request not found");
  return bj::value_from(inspectorexport::render(format, redact, includeResponse, "", std::move(*exchange)));
}

// Answers with the new id as soon as the replay task is spawned, without waiting for the target.
// The caller learns the outcome from the records that later appear under that id.
modules::Task<bj::value> InspectorModule::handleReplay(const std::string& raw) {
  std::string id, replayTo;
  try {
    auto p = params::decodeObject(raw);
    id = params::optionalString(p, "id").value_or("");
    replayTo = params::optionalString(p, "replay_to").value_or("");
  } catch (const std::exception& e) {
    modules::throwInvalidParams(e);
  }
  auto original = store_->findRequest(id);
  if (!original) throw Error("Request not found");
  std::string body;
  try {
    // Loaded before the task starts; a body that is no longer stored also becomes an empty one.
    body = store_->loadBody(id).value_or("");
  } catch (const std::exception&) {
    // An unreadable body is sent as no body.
  }
  // Made here rather than in the task, since both the answer and the later records need it.
  auto newId = makeRequestId();
  auto ex = co_await asio::this_coro::executor;
  // The task outlives this coroutine, so it gets its arguments by value. shared_from_this requires
  // the module to be owned by a shared_ptr.
  async::spawn(ex, "replay", executeReplay(shared_from_this(), newId, std::move(*original), std::move(body), replayTo), log_);
  co_return bj::object{{"id", newId}};
}

// Builds and checks the request, sends it once, then stores request and response together when the
// call is over, whether it succeeded or not.
modules::Task<void> InspectorModule::executeReplay(std::shared_ptr<InspectorModule> self, std::string newId,
                                                   CapturedRequest original, std::string body, std::string replayTo) {
  auto url = replayTo.empty() ? original.url : replayTo + original.path;
  // Passes a copy of the body, as the original is still needed for the record and the push.
  auto outgoing = replayRequest(original, url, body);
  try {
    // A request that fails this check is only logged: no record appears under the id already given
    // out.
    checkRequest(outgoing);
  } catch (const std::exception& e) {
    self->log_.error("replay: building request", {{"error", e.what()}});
    co_return;
  }
  // Has to come before the send, which moves outgoing away; its timestamp is then the start of the
  // replay.
  auto record = replayedRecord(newId, original, url, outgoing.host, body);

  // Read once, so the send and the cut in answerRecord work with the same number.
  auto limit = self->maxBodySize();
  auto started = std::chrono::steady_clock::now();
  std::optional<IncomingResponse> answer;
  std::string failure;
  try {
    // One byte over the limit, so that answerRecord can see that a body was too long.
    answer = co_await sendOnce(std::move(outgoing), limit + 1, self->replayTimeout_);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  if (!answer) self->log_.error("replay: executing request", {{"error", failure}});
  auto [response, kept] = answerRecord(newId, std::move(answer), limit, elapsed);
  // Same order as in storeBatch, request before response.
  self->pushRequest(std::move(record), std::move(body));
  self->pushResponse(std::move(response), std::move(kept));
}

}  // namespace wendrift::inspector
