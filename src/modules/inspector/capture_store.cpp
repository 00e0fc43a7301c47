/*
 * Keeps recent requests and responses in two bounded lists, with small bodies in memory beside
 * their records and larger ones as files in a BodyFolder. A push takes mu_ exclusively and runs
 * makeRoom, storeBody and then the add; the readers of records and bodies take it shared.
 * memBodySize_, diskBodySize_ and diskBodies_ mirror where the bodies are, and the cap checks rely
 * on them, so they must change together with the bodies. open() has to run before the first push,
 * since it makes the folder and empties it.
 */
#include "modules/inspector/capture_store.hpp"

#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "modules/inspector/body_display.hpp"
#include "modules/inspector/exchange_builder.hpp"

namespace wendrift::inspector {

using models::CapturedRequest;
using models::CapturedResponse;

namespace {

constexpr std::string_view kResponseKeyPrefix = "resp:";

std::string responseKey(const std::string& requestId) { return std::string(kResponseKeyPrefix) + requestId; }

// Zero, a negative number or one too large for the field's type leaves the field as it was. A
// maxEntries setting of 0 or -5 therefore keeps the limit from the config passed in.
template <class T>
void takePositive(std::int64_t value, T& field) {
  if (value > 0 && value <= std::numeric_limits<T>::max()) field = static_cast<T>(value);
}

// Index 0 is the oldest, so this walks down from size(); testing i-- > 0 lets the unsigned index
// stop after 0. The result holds unpacked records of its own, which stay usable once the caller's
// lock is gone.
template <class List>
auto newestFirst(const List& list) {
  std::vector<decltype(list.at(0).record.unpack())> out;
  out.reserve(list.size());
  for (std::size_t i = list.size(); i-- > 0;) out.push_back(list.at(i).record.unpack());
  return out;
}

}  // namespace

Config configWithOverrides(Config config, const configstore::InspectorConfig& settings) {
  takePositive(settings.maxEntries, config.maxEntries);
  takePositive(settings.maxBodySize, config.maxBodySize);
  takePositive(settings.bodyMemoryThreshold, config.bodyMemoryThreshold);
  takePositive(settings.bodyMemoryCap, config.bodyMemoryCap);
  takePositive(settings.bodyDiskCap, config.bodyDiskCap);
  return config;
}

CaptureStore::CaptureStore(std::filesystem::path bodyDir, Config config, Logger log)
    : config_(config), folder_(std::move(bodyDir)), log_(std::move(log)) {}

// Files from an earlier run belong to no record here and are not in diskBodies_, so they are
// cleared before anything is stored.
void CaptureStore::open() {
  folder_.create();
  folder_.removeAll();
}

// Asked on every proxied request: never waits for a push holding the lock.
bool CaptureStore::enabled() const { return enabled_.load(std::memory_order_relaxed); }

// Pushes check enabled_ again under the same lock, so one under way finishes first and one that
// comes later sees the new value.
void CaptureStore::setEnabled(bool on) {
  std::unique_lock lock(mu_);
  enabled_ = on;
}

// Packs the record and goes through the packed overload. stored receives the record as it was
// kept, where isBodySaved may have been cleared; it is left untouched when capturing is off.
bool CaptureStore::pushRequest(CapturedRequest request, std::string body, CapturedRequest* stored) {
  models::PackedRequest kept;
  bool pushed = pushRequest(models::PackedRequest::pack(request), std::move(body), stored ? &kept : nullptr);
  if (pushed && stored) *stored = kept.unpack();
  return pushed;
}

bool CaptureStore::pushResponse(CapturedResponse response, std::string body, CapturedResponse* stored) {
  models::PackedResponse kept;
  bool pushed = pushResponse(models::PackedResponse::pack(response), std::move(body), stored ? &kept : nullptr);
  if (pushed && stored) *stored = kept.unpack();
  return pushed;
}

bool CaptureStore::pushRequest(models::PackedRequest&& request, models::CapturedBody&& body,
                               models::PackedRequest* stored) {
  std::unique_lock lock(mu_);
  if (!enabled_) return false;
  return pushLocked(requests_, "", std::move(request), std::move(body), stored);
}

bool CaptureStore::pushResponse(models::PackedResponse&& response, models::CapturedBody&& body,
                                models::PackedResponse* stored) {
  std::unique_lock lock(mu_);
  if (!enabled_) return false;
  return pushLocked(responses_, kResponseKeyPrefix, std::move(response), std::move(body), stored);
}

// One hold of the lock covers both halves, so no reader can come in between the request and its
// response.
bool CaptureStore::pushExchange(models::PackedRequest&& request, models::CapturedBody&& requestBody,
                                models::PackedResponse&& response, models::CapturedBody&& responseBody) {
  std::unique_lock lock(mu_);
  if (!enabled_) return false;
  pushLocked(requests_, "", std::move(request), std::move(requestBody), nullptr);
  pushLocked(responses_, kResponseKeyPrefix, std::move(response), std::move(responseBody), nullptr);
  return true;
}

// Needs mu_ held exclusively. A body that cannot be stored does not cost the record: it is added
// with isBodySaved cleared, and the result is still true.
template <class Record>
bool CaptureStore::pushLocked(Records<Record>& list, std::string_view bodyPrefix, Record&& record,
                              models::CapturedBody&& body, std::type_identity_t<Record>* stored) {
  // The oldest record goes before the new one comes, so that its body file
  // can take the new body: a full store then makes and removes no file per
  // exchange.
  std::optional<SpareFile> spare = makeRoom(list, bodyPrefix);
  Stored<Record> entry{std::move(record), {}};
  // The key comes from entry because record has been moved from by now.
  if (!body.empty() && entry.record.isBodySaved &&
      !storeBody(bodyPrefix, keyOf(entry.record), std::move(body), entry.body, spare))
    entry.record.isBodySaved = false;
  // Still set when the new body was empty, went to memory or had no valid file name. The file is
  // no longer tracked, so nothing else here would account for it.
  if (spare) folder_.remove(spare->name);
  if (stored) *stored = entry.record;
  list.add(std::move(entry));
  return true;
}

// Drops the oldest records until one more fits: with maxEntries 3, a list of 3 shrinks to 2. The
// first body file met is handed back still on disk but already untracked, so the caller must reuse
// or remove it. Files of further dropped records are removed here.
template <class Record>
std::optional<CaptureStore::SpareFile> CaptureStore::makeRoom(Records<Record>& list, std::string_view bodyPrefix) {
  std::optional<SpareFile> spare;
  while (!list.empty() && static_cast<std::int64_t>(list.size()) >= config_.maxEntries) {
    auto& oldest = list.oldest();
    // A view into the record, so it must not be used after dropOldest().
    const std::string_view key = keyOf(oldest.record);
    if (!oldest.body.empty()) {
      // Its body leaves with it.
      memBodySize_ -= static_cast<std::int64_t>(oldest.body.size());
    } else if (!diskBodies_.empty()) {
      // With no body file there is no spare to find, nor a name to make.
      auto name = BodyFolder::fileName(std::string(bodyPrefix).append(key));
      if (auto file = name ? diskBodies_.find(*name) : diskBodies_.end(); file != diskBodies_.end()) {
        if (!spare) {
          spare = SpareFile{*name, file->second};
        } else {
          folder_.remove(*name);
        }
        untrackFile(*name);
      }
    }
    list.dropOldest();
  }
  return spare;
}

// A body of exactly bodyMemoryThreshold bytes stays in memory; one byte more goes to disk. For a
// file, kept stays empty, which later sends loadBodyLocked to the folder. spare is reset once
// tried, even if the rename failed, because rename() has then removed the file itself.
bool CaptureStore::storeBody(std::string_view bodyPrefix, std::string_view id, models::CapturedBody&& body,
                             std::string& kept, std::optional<SpareFile>& spare) {
  auto n = static_cast<std::int64_t>(body.size());
  if (n > config_.bodyMemoryThreshold) {
    const std::string key = std::string(bodyPrefix).append(id);
    auto name = BodyFolder::fileName(key);
    if (!name) {
      log_.error("writing body to disk", {{"error", "invalid request id " + goQuote(key)}});
      return false;
    }
    // Renamed before the disk cap may list the folder, which then sees it
    // under the name it is about to be written as.
    std::int64_t reusedSize = -1;
    if (spare) {
      if (folder_.rename(spare->name, *name)) reusedSize = spare->size;
      spare.reset();
    }
    // This may rescan the folder and track the renamed file under its old size, or remove it.
    // untrackFile takes that size out again, so the name is not counted twice, and write() creates
    // the file if it is gone.
    evictDiskIfNeeded(n);
    untrackFile(*name);
    try {
      // The pieces are views, so body has to stay as it is until write() returns.
      std::vector<std::string_view> pieces;
      body.forEachPiece([&](std::string_view piece) { pieces.push_back(piece); });
      folder_.write(*name, pieces, reusedSize);
    } catch (const std::exception& e) {
      log_.error("writing body to disk", {{"error", e.what()}});
      return false;
    }
    // Tracked only after a successful write, so a failed one adds nothing to diskBodySize_.
    trackFile(*name, n);
    return true;
  }
  // Room is made before the new body is counted. Its own record is not in the list yet, so it
  // cannot be picked for eviction.
  evictMemoryIfNeeded(n);
  kept = std::move(body).join();
  memBodySize_ += n;
  return true;
}

void CaptureStore::dropMemoryBody(std::string& body) {
  memBodySize_ -= static_cast<std::int64_t>(body.size());
  // Swapping with a fresh string gives the memory back, where clear() would usually keep the
  // capacity.
  std::string().swap(body);
}

// The name must not be tracked already: its map entry would be replaced, but the old size would
// stay in diskBodySize_.
void CaptureStore::trackFile(const std::string& name, std::int64_t size) {
  diskBodies_[name] = size;
  diskBodySize_ += size;
}

// Changes the accounting only; the file itself is left to the caller. Unknown names are ignored.
void CaptureStore::untrackFile(const std::string& name) {
  if (auto it = diskBodies_.find(name); it != diskBodies_.end()) {
    diskBodySize_ -= it->second;
    diskBodies_.erase(it);
  }
}

void CaptureStore::evictMemoryIfNeeded(std::int64_t n) {
  // Oldest exchanges first; their records stay, and a body that still does
  // not fit is stored all the same.
  for (std::size_t i = 0; i < requests_.size(); ++i) {
    // Checked once per exchange, so a request and its response lose their bodies together. With a
    // cap of 100, 90 in use and n = 30, dropping bodies of 10 and 15 leaves 65, and 65 + 30 fits.
    if (memBodySize_ + n <= config_.bodyMemoryCap) return;
    auto& r = requests_.at(i);
    if (!r.body.empty()) dropMemoryBody(r.body);
    if (auto* response = responses_.find(keyOf(r.record)); response && !response->body.empty())
      dropMemoryBody(response->body);
  }
}

// With a cap of 100, files of 40, 30 and 20 bytes in name order and n = 30, the total of 90 is too
// much. The first file goes, leaving 50, and the other two are tracked again. The accounting is
// rebuilt from what the folder lists, so sizes that had drifted are corrected here.
void CaptureStore::evictDiskIfNeeded(std::int64_t n) {
  if (diskBodySize_ + n <= config_.bodyDiskCap) return;
  // The folder itself decides once the cap is near: it may hold more than
  // what was written here.
  auto entries = folder_.list();
  std::int64_t total = 0;
  for (auto& e : entries) total += e.size;
  diskBodies_.clear();
  diskBodySize_ = 0;
  // By name, not by age: request bodies (hex ids) go before "resp_" files.
  for (auto& e : entries) {
    if (total + n <= config_.bodyDiskCap) {
      trackFile(e.name, e.size);
      continue;
    }
    folder_.remove(e.name);
    total -= e.size;
  }
}

// The caller holds mu_, shared at least, which also keeps a push from renaming or overwriting the
// file during the read.
std::optional<std::string> CaptureStore::loadBodyLocked(const std::string& key) const {
  std::string_view k = key;
  const bool ofResponse = hasPrefix(k, kResponseKeyPrefix);
  const std::string* kept = nullptr;
  if (ofResponse) {
    if (auto* r = responses_.find(k.substr(kResponseKeyPrefix.size()))) kept = &r->body;
  } else if (auto* r = requests_.find(k)) {
    kept = &r->body;
  }
  // An empty string may mean the body was evicted, is on disk or was not kept. The folder settles
  // which, and a missing file gives nullopt.
  if (kept && !kept->empty()) return *kept;
  auto name = BodyFolder::fileName(key);
  if (!name) return std::nullopt;
  return folder_.read(*name);
}

std::optional<std::string> CaptureStore::loadBody(const std::string& key) const {
  std::shared_lock lock(mu_);
  return loadBodyLocked(key);
}

std::vector<CapturedRequest> CaptureStore::requests() const {
  std::shared_lock lock(mu_);
  return newestFirst(requests_);
}

std::vector<CapturedResponse> CaptureStore::responses() const {
  std::shared_lock lock(mu_);
  return newestFirst(responses_);
}

CaptureStore::Status CaptureStore::status() const {
  std::shared_lock lock(mu_);
  // The memory figure is the running counter, while the disk figure is a fresh walk that also
  // counts files this store does not track.
  return {enabled_, static_cast<std::int64_t>(requests_.size()), memBodySize_, folder_.usage()};
}

// Lists, counters and files go under one lock, so the next cap check starts from zero. Whether
// capturing is on does not change.
void CaptureStore::clear() {
  std::unique_lock lock(mu_);
  requests_ = {};
  responses_ = {};
  memBodySize_ = 0;
  diskBodies_ = {};
  diskBodySize_ = 0;
  folder_.removeAll();
}

// Bytes and headers are copied under the lock and prepared after its release, so work on a large
// body does not hold up pushes.
models::PreparedBody CaptureStore::requestBody(const std::string& id) const {
  std::optional<std::string> bytes;
  models::Headers headers;
  {
    std::shared_lock lock(mu_);
    bytes = loadBodyLocked(id);
    if (auto* r = requests_.find(id)) headers = r->record.text.headers();
  }
  if (!bytes) return {"error", "", "", true, "body not found"};
  return prepareBody(*bytes, headers, config_.maxBodySize);
}

models::PreparedBody CaptureStore::responseBody(const std::string& requestId) const {
  std::optional<std::string> bytes;
  models::Headers headers;
  {
    std::shared_lock lock(mu_);
    // The body is looked up by "resp:" plus the id, the record in responses_ by the bare id.
    bytes = loadBodyLocked(responseKey(requestId));
    if (auto* r = responses_.find(requestId)) headers = r->record.text.headers();
  }
  if (!bytes) return {"error", "", "", true, "body not found"};
  return prepareBody(*bytes, headers, config_.maxBodySize);
}

std::optional<inspectorexport::Exchange> CaptureStore::exportExchange(std::string_view id, bool har) const {
  std::shared_lock lock(mu_);
  const Stored<models::PackedRequest>* found = requests_.find(id);
  // An exact id wins; otherwise a prefix will do if just one request has it. With ab12 and ab34
  // stored, "ab1" finds the first and "ab" throws with a count of 2. An empty id would be a prefix
  // of everything, so it finds nothing instead.
  if (!found && !id.empty()) {
    int matches = 0;
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      auto& r = requests_.at(i);
      if (hasPrefix(r.record.id(), id)) {
        found = &r;
        ++matches;
      }
    }
    if (matches > 1)
      throw errorf("ambiguous id {} matches {} requests; use more characters", goQuote(id), matches);
  }
  if (!found) return std::nullopt;
  const CapturedRequest request = found->record.unpack();
  std::optional<CapturedResponse> response;
  if (auto* r = responses_.find(request.id)) response = r->record.unpack();
  // loadBody() would lock mu_ a second time on this thread, which a shared mutex does not allow,
  // so the loader uses the locked variant. It is therefore valid only while this function holds
  // the lock.
  BodyLoader load = [this](const std::string& key) { return loadBodyLocked(key); };
  return buildExchange(request, response ? &*response : nullptr, load,
                       {.har = har, .maxBodySize = config_.maxBodySize});
}

std::optional<CapturedRequest> CaptureStore::findRequest(const std::string& id) const {
  std::shared_lock lock(mu_);
  if (auto* r = requests_.find(id)) return r->record.unpack();
  return std::nullopt;
}

}  // namespace wendrift::inspector
