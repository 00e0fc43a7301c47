#include "modules/inspector/capture_store.hpp"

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

template <class T>
void takePositive(std::int64_t value, T& field) {
  if (value > 0 && value <= std::numeric_limits<T>::max()) field = static_cast<T>(value);
}

template <class Record>
std::vector<Record> newestFirst(const std::deque<Record>& items) {
  return std::vector<Record>(items.rbegin(), items.rend());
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

void CaptureStore::open() {
  folder_.create();
  folder_.removeAll();
}

// Asked on every proxied request: never waits for a push holding the lock.
bool CaptureStore::enabled() const { return enabled_.load(std::memory_order_relaxed); }

void CaptureStore::setEnabled(bool on) {
  std::unique_lock lock(mu_);
  enabled_ = on;
}

bool CaptureStore::pushRequest(CapturedRequest request, std::string body, CapturedRequest* stored) {
  return push(requests_, "", std::move(request), std::move(body), stored);
}

bool CaptureStore::pushResponse(CapturedResponse response, std::string body, CapturedResponse* stored) {
  return push(responses_, kResponseKeyPrefix, std::move(response), std::move(body), stored);
}

template <class Record>
bool CaptureStore::push(RecordList<Record>& list, std::string_view bodyPrefix, Record&& record, std::string&& body,
                        Record* stored) {
  std::unique_lock lock(mu_);
  if (!enabled_) return false;
  // The oldest record goes before the new one comes, so that its body file
  // can take the new body: a full store then makes and removes no file per
  // exchange.
  std::optional<SpareFile> spare = makeRoom(list, bodyPrefix);
  if (!body.empty() && record.isBodySaved &&
      !storeBody(std::string(bodyPrefix) + keyOf(record), std::move(body), spare))
    record.isBodySaved = false;
  if (spare) folder_.remove(spare->name);
  if (stored) *stored = record;
  list.add(std::move(record));
  return true;
}

template <class Record>
std::optional<CaptureStore::SpareFile> CaptureStore::makeRoom(RecordList<Record>& list, std::string_view bodyPrefix) {
  std::optional<SpareFile> spare;
  while (!list.items.empty() && static_cast<std::int64_t>(list.items.size()) >= config_.maxEntries) {
    const std::string& key = keyOf(list.items.front());
    std::string bodyKey = std::string(bodyPrefix) + key;
    // With no body file there is no spare to find, nor a name to make.
    auto name = diskBodies_.empty() ? std::nullopt : BodyFolder::fileName(bodyKey);
    auto file = name ? diskBodies_.find(*name) : diskBodies_.end();
    if (!spare && file != diskBodies_.end() && !memBodies_.contains(bodyKey)) {
      spare = SpareFile{*name, file->second};
      untrackFile(*name);
    } else {
      removeBody(bodyKey);
    }
    // A key pushed again stays under its later record.
    if (auto it = list.index.find(key); it != list.index.end() && it->second == list.firstSeq) list.index.erase(it);
    list.items.pop_front();
    ++list.firstSeq;
  }
  return spare;
}

bool CaptureStore::storeBody(const std::string& key, std::string body, std::optional<SpareFile>& spare) {
  auto n = static_cast<std::int64_t>(body.size());
  if (n > config_.bodyMemoryThreshold) {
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
    evictDiskIfNeeded(n);
    if (auto it = memBodies_.find(key); it != memBodies_.end()) {
      memBodySize_ -= static_cast<std::int64_t>(it->second.size());
      memBodies_.erase(it);
    }
    untrackFile(*name);
    try {
      folder_.write(*name, body, reusedSize);
    } catch (const std::exception& e) {
      log_.error("writing body to disk", {{"error", e.what()}});
      return false;
    }
    trackFile(*name, n);
    return true;
  }
  evictMemoryIfNeeded(n);
  auto [it, inserted] = memBodies_.try_emplace(key);
  if (!inserted) memBodySize_ -= static_cast<std::int64_t>(it->second.size());
  it->second = std::move(body);
  memBodySize_ += n;
  return true;
}

void CaptureStore::removeBody(const std::string& key) {
  if (auto it = memBodies_.find(key); it != memBodies_.end()) {
    memBodySize_ -= static_cast<std::int64_t>(it->second.size());
    memBodies_.erase(it);
    return;
  }
  // Only a file written here (or found by the last listing) is removed: a
  // record without a body costs no unlink.
  if (diskBodies_.empty()) return;
  if (auto name = BodyFolder::fileName(key); name && diskBodies_.contains(*name)) {
    folder_.remove(*name);
    untrackFile(*name);
  }
}

void CaptureStore::trackFile(const std::string& name, std::int64_t size) {
  diskBodies_[name] = size;
  diskBodySize_ += size;
}

void CaptureStore::untrackFile(const std::string& name) {
  if (auto it = diskBodies_.find(name); it != diskBodies_.end()) {
    diskBodySize_ -= it->second;
    diskBodies_.erase(it);
  }
}

void CaptureStore::evictMemoryIfNeeded(std::int64_t n) {
  auto drop = [this](const std::string& key) {
    if (auto it = memBodies_.find(key); it != memBodies_.end()) {
      memBodySize_ -= static_cast<std::int64_t>(it->second.size());
      memBodies_.erase(it);
    }
  };
  // Oldest exchanges first; their records stay, and a body that still does
  // not fit is stored all the same.
  for (auto& r : requests_.items) {
    if (memBodySize_ + n <= config_.bodyMemoryCap) return;
    drop(r.id);
    drop(responseKey(r.id));
  }
}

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

std::optional<std::string> CaptureStore::loadBodyLocked(const std::string& key) const {
  if (auto it = memBodies_.find(key); it != memBodies_.end()) return it->second;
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
  return newestFirst(requests_.items);
}

std::vector<CapturedResponse> CaptureStore::responses() const {
  std::shared_lock lock(mu_);
  return newestFirst(responses_.items);
}

CaptureStore::Status CaptureStore::status() const {
  std::shared_lock lock(mu_);
  return {enabled_, static_cast<std::int64_t>(requests_.items.size()), memBodySize_, folder_.usage()};
}

void CaptureStore::clear() {
  std::unique_lock lock(mu_);
  requests_ = {};
  responses_ = {};
  memBodies_ = {};
  memBodySize_ = 0;
  diskBodies_ = {};
  diskBodySize_ = 0;
  folder_.removeAll();
}

models::PreparedBody CaptureStore::requestBody(const std::string& id) const {
  std::optional<std::string> bytes;
  models::Headers headers;
  {
    std::shared_lock lock(mu_);
    bytes = loadBodyLocked(id);
    if (auto* r = requests_.find(id)) headers = r->headers;
  }
  if (!bytes) return {"error", "", "", true, "body not found"};
  return prepareBody(*bytes, headers, config_.maxBodySize);
}

models::PreparedBody CaptureStore::responseBody(const std::string& requestId) const {
  std::optional<std::string> bytes;
  models::Headers headers;
  {
    std::shared_lock lock(mu_);
    bytes = loadBodyLocked(responseKey(requestId));
    if (auto* r = responses_.find(requestId)) headers = r->headers;
  }
  if (!bytes) return {"error", "", "", true, "body not found"};
  return prepareBody(*bytes, headers, config_.maxBodySize);
}

std::optional<inspectorexport::Exchange> CaptureStore::exportExchange(std::string_view id, bool har) const {
  std::shared_lock lock(mu_);
  const CapturedRequest* found = nullptr;
  if (auto* exact = requests_.find(std::string(id))) {
    found = exact;
  } else if (!id.empty()) {
    int matches = 0;
    for (auto& r : requests_.items) {
      if (hasPrefix(r.id, id)) {
        found = &r;
        ++matches;
      }
    }
    if (matches > 1)
      throw errorf("ambiguous id {} matches {} requests; use more characters", goQuote(id), matches);
  }
  if (!found) return std::nullopt;
  const CapturedResponse* response = nullptr;
  response = responses_.find(found->id);
  BodyLoader load = [this](const std::string& key) { return loadBodyLocked(key); };
  return buildExchange(*found, response, load, {.har = har, .maxBodySize = config_.maxBodySize});
}

std::optional<CapturedRequest> CaptureStore::findRequest(const std::string& id) const {
  std::shared_lock lock(mu_);
  if (auto* r = requests_.find(id)) return *r;
  return std::nullopt;
}

}  // namespace wendrift::inspector
