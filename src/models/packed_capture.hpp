#pragma once
// Captured records as the capture path carries and the store keeps them:
// every text of a record, its headers included, in one allocation. A record
// with a dozen strings and a map of headers cost about twenty allocations to
// build and as many frees to drop, on a thread that allocated none of them;
// a packed one costs one of each. Callers outside the capture path see the
// records of captured.hpp, unpacked from these.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "base/time.hpp"
#include "models/captured.hpp"

namespace wendrift::models {

// A record's fixed texts, then its headers: names in lower case, ordered by
// bytes and each once, as Headers holds them. Layout of the bytes: the
// number of fields and of headers, the end of every text (each field, then
// each header's name and value), then the texts back to back.
class RecordText {
 public:
  // No fields and no headers.
  RecordText() = default;

  std::size_t fieldCount() const { return bytes_.empty() ? 0 : word(0); }
  // Empty past the last field.
  std::string_view field(std::size_t i) const { return i < fieldCount() ? text(i) : std::string_view(); }

  std::size_t headerCount() const { return bytes_.empty() ? 0 : word(1); }
  std::string_view headerName(std::size_t i) const { return text(fieldCount() + 2 * i); }
  std::string_view headerValue(std::size_t i) const { return text(fieldCount() + 2 * i + 1); }
  // The value under a lower-case name.
  std::optional<std::string_view> header(std::string_view lowerName) const;

  Headers headers() const;
  // The bytes it holds, for the store's accounting and tests.
  std::size_t size() const { return bytes_.size(); }

  bool operator==(const RecordText&) const = default;

 private:
  friend class RecordTextBuilder;
  static constexpr std::size_t kWord = sizeof(std::uint32_t);

  std::uint32_t word(std::size_t i) const {
    std::uint32_t w;
    std::memcpy(&w, bytes_.data() + i * kWord, kWord);
    return w;
  }
  std::string_view text(std::size_t item) const {
    const std::size_t items = fieldCount() + 2 * headerCount();
    const char* base = bytes_.data() + (2 + items) * kWord;
    const std::uint32_t begin = item == 0 ? 0 : word(2 + item - 1);
    return {base + begin, word(2 + item) - begin};
  }

  std::string bytes_;
};

// Gathers the texts of one record as views, which must outlive build(), and
// writes them once. Header names may come in any case; repeated names are
// joined by ", " in the order they were added, as Headers joins them.
class RecordTextBuilder {
 public:
  // The next field: the parts written one after the other.
  void field(std::string_view a, std::string_view b = {});
  void header(std::string_view name, std::string_view value) { add(name, value, false, false); }
  // A name known to be in lower case already.
  void lowerHeader(std::string_view name, std::string_view value) { add(name, value, false, true); }
  // Replaces whatever came under the name before; what is added later is
  // joined to it.
  void setHeader(std::string_view name, std::string_view value) { add(name, value, true, false); }
  // The fields and headers of another record.
  void fieldsOf(const RecordText& text);
  void headersOf(const RecordText& text);
  void headersOf(const Headers& headers);

  RecordText build();

 private:
  void add(std::string_view name, std::string_view value, bool replaces, bool lower);

  struct Field {
    std::string_view a, b;
  };
  struct Entry {
    std::string_view name;
    std::string_view value;
    bool replaces = false;
    bool lower = false;   // name in lower case
    bool starts = false;  // the first kept entry of a name, after sorting
    bool kept = true;     // not overridden by a later replacing one
    // The name's first eight bytes in their order, compared first.
    std::uint64_t prefix = 0;
  };
  boost::container::small_vector<Field, 9> fields_;
  boost::container::small_vector<Entry, 24> entries_;
  // Only the headers of one record or map came: as they are.
  bool presorted_ = true;
};

// A request record with its texts packed: id, project id, service id,
// method, URL, host, original host, path, client IP, then the headers.
struct PackedRequest {
  enum Text : std::size_t { kId, kProjectId, kServiceId, kMethod, kUrl, kHost, kOriginalHost, kPath, kIp, kTexts };

  RecordText text;
  int endpointIdx = 0;
  std::int64_t bodySize = 0;
  bool isBodySaved = false;
  bool isReplayed = false;
  Time timestamp = kZeroTime;

  std::string_view id() const { return text.field(kId); }

  static PackedRequest pack(const CapturedRequest& r);
  CapturedRequest unpack() const;

  bool operator==(const PackedRequest&) const = default;
};

// A response record with its texts packed: the request id, then the headers.
struct PackedResponse {
  enum Text : std::size_t { kRequestId, kTexts };

  RecordText text;
  int statusCode = 0;
  std::int64_t bodySize = 0;
  std::int64_t bodyBytes = 0;
  bool isBodySaved = false;
  std::chrono::nanoseconds duration{0};
  Time timestamp = kZeroTime;

  std::string_view requestId() const { return text.field(kRequestId); }

  static PackedResponse pack(const CapturedResponse& r);
  CapturedResponse unpack() const;

  bool operator==(const PackedResponse&) const = default;
};

}  // namespace wendrift::models
