#pragma once
// The inspector's captured exchanges: request and response records capped in
// number, their bodies in memory (small ones) or in the body folder, each
// store capped in bytes and met by eviction. Thread-safe.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "configstore/records.hpp"
#include "inspectorexport/exchange.hpp"
#include "models/captured.hpp"
#include "models/captured_body.hpp"
#include "models/packed_capture.hpp"
#include "models/prepared_body.hpp"
#include "modules/inspector/body_folder.hpp"
#include "modules/inspector/config.hpp"
#include "modules/inspector/record_list.hpp"

namespace wendrift::inspector {

// The limits with every value of the settings' inspector entry that is
// greater than 0 in place of its field.
Config configWithOverrides(Config config, const configstore::InspectorConfig& settings);

class CaptureStore {
 public:
  CaptureStore(std::filesystem::path bodyDir, Config config = kDefaultConfig, Logger log = {});

  // Creates the body folder and empties it. Throws Error when the folder
  // cannot be created.
  void open();

  const Config& config() const { return config_; }
  const std::filesystem::path& bodyDir() const { return folder_.path(); }

  bool enabled() const;
  void setEnabled(bool on);

  // Store the record and, when the record says it is whole, the body; false
  // while capture is off. A copy of the record as stored goes to `stored`
  // when one is given, for announcing.
  bool pushRequest(models::CapturedRequest request, std::string body, models::CapturedRequest* stored = nullptr);
  bool pushResponse(models::CapturedResponse response, std::string body, models::CapturedResponse* stored = nullptr);
  // The same for records as the capturers pack them.
  bool pushRequest(models::PackedRequest&& request, models::CapturedBody&& body,
                   models::PackedRequest* stored = nullptr);
  bool pushResponse(models::PackedResponse&& response, models::CapturedBody&& body,
                    models::PackedResponse* stored = nullptr);
  // Both records of one exchange, under one lock.
  bool pushExchange(models::PackedRequest&& request, models::CapturedBody&& requestBody,
                    models::PackedResponse&& response, models::CapturedBody&& responseBody);

  // Copies, newest first.
  std::vector<models::CapturedRequest> requests() const;
  std::vector<models::CapturedResponse> responses() const;

  struct Status {
    bool enabled = false;
    std::int64_t entries = 0;
    std::int64_t memoryUsed = 0;
    std::int64_t diskUsed = 0;
  };
  Status status() const;

  void clear();

  // Display forms; "body not found" when nothing is stored under the key.
  // Throws Error when a body file exists but cannot be read.
  models::PreparedBody requestBody(const std::string& id) const;
  models::PreparedBody responseBody(const std::string& requestId) const;

  // The exchange of a whole id or of the one id that begins with it; nullopt
  // when none does, Error when several do.
  std::optional<inspectorexport::Exchange> exportExchange(std::string_view idOrPrefix, bool har) const;

  // The request record of a whole id.
  std::optional<models::CapturedRequest> findRequest(const std::string& id) const;
  // The bytes under a body key ("<id>" or "resp:<id>"); nullopt when none.
  std::optional<std::string> loadBody(const std::string& key) const;

 private:
  // A record as kept: packed, with its body when that stays in memory.
  template <class Record>
  struct Stored {
    Record record;
    std::string body;  // empty when it has none in memory
  };
  static std::string_view keyOf(const models::PackedRequest& r) { return r.id(); }
  static std::string_view keyOf(const models::PackedResponse& r) { return r.requestId(); }
  struct KeyOfStored {
    template <class Record>
    std::string_view operator()(const Stored<Record>& s) const {
      return keyOf(s.record);
    }
  };
  template <class Record>
  using Records = RecordList<Stored<Record>, KeyOfStored>;

  // A body file whose record left, kept to be renamed for the next body
  // that goes to disk.
  struct SpareFile {
    std::string name;
    std::int64_t size = 0;
  };
  template <class Record>
  bool pushLocked(Records<Record>& list, std::string_view bodyPrefix, Record&& record, models::CapturedBody&& body,
                  std::type_identity_t<Record>* stored);
  // Drops the oldest records until one more fits; the first of their body
  // files comes back as a spare instead of being removed.
  template <class Record>
  std::optional<SpareFile> makeRoom(Records<Record>& list, std::string_view bodyPrefix);
  // Into memory (`kept`) or to disk; uses (and empties) spare when the body
  // goes to disk.
  bool storeBody(std::string_view bodyPrefix, std::string_view id, models::CapturedBody&& body, std::string& kept,
                 std::optional<SpareFile>& spare);
  void dropMemoryBody(std::string& body);
  void evictMemoryIfNeeded(std::int64_t n);
  void evictDiskIfNeeded(std::int64_t n);
  void trackFile(const std::string& name, std::int64_t size);
  void untrackFile(const std::string& name);
  std::optional<std::string> loadBodyLocked(const std::string& key) const;
  models::PreparedBody displayBody(const std::string& key, const models::Headers* headers) const;

  const Config config_;
  const BodyFolder folder_;
  const Logger log_;

  mutable std::shared_mutex mu_;
  std::atomic<bool> enabled_{false};  // written under mu_
  Records<models::PackedRequest> requests_;
  Records<models::PackedResponse> responses_;
  // The bytes of the bodies the records hold in memory.
  std::int64_t memBodySize_ = 0;
  // The body files as written, by name, so a write need not list the folder
  // until the cap is in reach.
  std::unordered_map<std::string, std::int64_t> diskBodies_;
  std::int64_t diskBodySize_ = 0;
};

}  // namespace wendrift::inspector
