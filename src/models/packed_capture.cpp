/*
 * Packs the texts of a captured record into one buffer: two counts, then the end offset of each
 * item, then all the text. A builder gathers views of fields and headers, and build sorts, merges
 * and copies them in one allocation sized beforehand. The views are not copied until then, so
 * their sources must live until build returns. Lookup by name depends on the sorted order build
 * leaves. The packed request and response add their numbers and flags beside that text and convert
 * to and from the plain records.
 */
#include "models/packed_capture.hpp"

#include <algorithm>
#include <cstring>
#include <array>
#include <limits>
#include <stdexcept>

namespace wendrift::models {

namespace {

constexpr std::array<unsigned char, 256> kFold = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return t;
}();

// The cast matters where char is signed: a byte above 0x7f would otherwise index before the table.
inline unsigned char fold(char c) { return kFold[static_cast<unsigned char>(c)]; }

// ASCII lower case, eight bytes at a time: the bytes from 'A' to 'Z' get
// 0x20 added, all others stay.
void lower(char* out, std::string_view s) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Clearing the top bits keeps each sum inside its own byte: at most 0x7f + 0x3f = 0xbe, so
    // nothing carries into the next one.
    const std::uint64_t ascii = w & ~kHigh;
    const std::uint64_t atLeastA = ascii + 0x3f3f3f3f3f3f3f3fULL;  // high bit when >= 'A'
    // 'Z' is 0x5a and gives 0x7f, with the high bit clear; 0x5b gives 0x80.
    const std::uint64_t pastZ = ascii + 0x2525252525252525ULL;     // high bit when > 'Z'
    // ~w leaves out bytes that are not ASCII. The remaining 0x80 marks shift down to 0x20, so 'A'
    // (0x41) becomes 'a' (0x61).
    w |= (atLeastA & ~pastZ & ~w & kHigh) >> 2;
    std::memcpy(out + i, &w, 8);
  }
  // The last zero to seven bytes: "Content-Type" has its first eight done above and "Type" minus
  // nothing more than its four letters here.
  for (; i < s.size(); ++i) out[i] = static_cast<char>(fold(s[i]));
}

// The first eight bytes as a number that orders as the bytes do.
std::uint64_t prefixOf(std::string_view s) {
  std::uint64_t w = 0;
  if (s.size() >= 8) {
    std::memcpy(&w, s.data(), 8);
    // Loaded on a little-endian machine the first byte is the lowest; the swap makes it the
    // highest, so comparing numbers compares bytes.
    return __builtin_bswap64(w);
  }
  // Short names are padded with zeros: "ab" becomes 0x6162000000000000 and sorts before "abc".
  for (std::size_t i = 0; i < 8; ++i) w = (w << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return w;
}

// Byte order of names, by their prefixes first; names hold no NUL, so equal
// prefixes of names shorter than eight bytes mean equal names.
template <class Entry>
bool nameLess(const Entry& x, const Entry& y) {
  if (x.prefix != y.prefix) return x.prefix < y.prefix;
  const std::size_t n = std::min(x.name.size(), y.name.size());
  if (n > 8)
    if (int c = std::memcmp(x.name.data() + 8, y.name.data() + 8, n - 8); c != 0) return c < 0;
  // Reached when one name begins the other, as "x-forwar" and "x-forwarded": equal prefixes,
  // nothing to compare past eight, so the shorter comes first.
  return x.name.size() < y.name.size();
}

template <class Entry>
bool nameEqual(const Entry& x, const Entry& y) {
  // The sizes are compared before the bytes, so memcmp stays inside both names.
  return x.prefix == y.prefix && x.name.size() == y.name.size() &&
         (x.name.size() <= 8 || std::memcmp(x.name.data() + 8, y.name.data() + 8, x.name.size() - 8) == 0);
}

}  // namespace

// Binary search over the half-open range [lo, hi). It needs the name in lower case, as names are
// stored that way and compared exactly.
std::optional<std::string_view> RecordText::header(std::string_view lowerName) const {
  std::size_t lo = 0, hi = headerCount();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    std::string_view name = headerName(mid);
    if (name == lowerName) return headerValue(mid);
    if (name < lowerName)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

Headers RecordText::headers() const {
  Headers out;
  const std::size_t n = headerCount();
  // Names come in ascending order, so the hint at the end spares the map a search for each one.
  for (std::size_t i = 0; i < n; ++i) out.emplace_hint(out.end(), headerName(i), headerValue(i));
  return out;
}

// The two parts are written back to back under one end offset, so "ab" and "c" make the single
// field "abc" without a temporary string.
void RecordTextBuilder::field(std::string_view a, std::string_view b) { fields_.push_back({a, b}); }

void RecordTextBuilder::add(std::string_view name, std::string_view value, bool replaces, bool lower) {
  // An added header may belong anywhere, so even a list taken over in order must be sorted again.
  presorted_ = false;
  entries_.push_back({name, value, replaces, lower});
}

void RecordTextBuilder::fieldsOf(const RecordText& text) {
  const std::size_t n = text.fieldCount();
  for (std::size_t i = 0; i < n; ++i) field(text.field(i));
}

void RecordTextBuilder::headersOf(const RecordText& text) {
  // Already in order, each name once: as they are, when nothing else comes.
  const bool alone = entries_.empty();
  const std::size_t n = text.headerCount();
  for (std::size_t i = 0; i < n; ++i) entries_.push_back({text.headerName(i), text.headerValue(i), false, true});
  presorted_ = alone;
}

void RecordTextBuilder::headersOf(const Headers& headers) {
  // A map with lower-case names has the order build needs, but only if no entry came before it.
  const bool alone = entries_.empty();
  for (const auto& [name, value] : headers) entries_.push_back({name, value, false, true});
  presorted_ = alone;
}

RecordText RecordTextBuilder::build() {
  const std::size_t n = entries_.size();
  if (fields_.empty() && n == 0) return {};
  // Names that may hold upper case are lowered here, once.
  boost::container::small_vector<char, 256> lowered;
  if (!presorted_) {
    // Sized in full before use, because a growing buffer would move and leave the name views
    // pointing at freed memory.
    std::size_t toLower = 0;
    for (const auto& e : entries_)
      if (!e.lower) toLower += e.name.size();
    lowered.resize(toLower, boost::container::default_init);
    char* q = lowered.data();
    for (auto& e : entries_) {
      if (!e.lower) {
        lower(q, e.name);
        e.name = {q, e.name.size()};
        q += e.name.size();
      }
      // Must follow the lowering, since the prefix has to hold the lower-case bytes.
      e.prefix = prefixOf(e.name);
    }
    // Stable, so that the values of one name keep the order they came in.
    auto less = [](const Entry& x, const Entry& y) { return nameLess(x, y); };
    // Short lists are sorted by insertion in place. Only strictly greater entries shift, so equal
    // names keep their order.
    if (n <= 32) {
      for (std::size_t i = 1; i < n; ++i) {
        Entry e = entries_[i];
        std::size_t j = i;
        for (; j > 0 && less(e, entries_[j - 1]); --j) entries_[j] = entries_[j - 1];
        entries_[j] = e;
      }
    } else {
      std::stable_sort(entries_.begin(), entries_.end(), less);
    }
  }

  std::size_t textBytes = 0;
  for (const auto& f : fields_) textBytes += f.a.size() + f.b.size();
  std::size_t headers = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t end = i + 1;
    if (!presorted_)
      while (end < n && nameEqual(entries_[end], entries_[i])) ++end;
    // The last replacing entry discards the earlier values of its name but not later ones: a, then
    // b replacing, then c gives "b, c".
    std::size_t from = i;
    for (std::size_t k = i; k < end; ++k)
      if (entries_[k].replaces) from = k;
    for (std::size_t k = i; k < from; ++k) entries_[k].kept = false;
    entries_[from].starts = true;
    textBytes += entries_[from].name.size();
    // The two extra bytes are the ", " before each value after the first. These sums must match
    // the copying below exactly, or it would overrun the buffer or leave it partly unfilled.
    for (std::size_t k = from; k < end; ++k) textBytes += entries_[k].value.size() + (k > from ? 2 : 0);
    ++headers;
    i = end;
  }

  constexpr std::size_t kWord = RecordText::kWord;
  // One end offset for each field and two for each header, name and value. Three fields and two
  // headers take 7, plus the two counts.
  const std::size_t items = fields_.size() + 2 * headers;
  const std::size_t total = (2 + items) * kWord + textBytes;
  // Offsets are stored in 32 bits; checking the total first means none of them can be cut short.
  if (total > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("captured record too large");

  RecordText out;
  out.bytes_.resize(total);
  char* words = out.bytes_.data();
  char* base = words + (2 + items) * kWord;
  char* p = base;
  std::size_t w = 0;
  auto putWord = [&](std::size_t v) {
    auto u = static_cast<std::uint32_t>(v);
    std::memcpy(words + w++ * kWord, &u, kWord);
  };
  auto put = [&](std::string_view s) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  putWord(fields_.size());
  putWord(headers);
  // Only ends are stored, as each item starts where the one before it stops: "ab", "" and "c" give
  // 2, 2 and 3.
  for (const auto& f : fields_) {
    put(f.a);
    put(f.b);
    putWord(static_cast<std::size_t>(p - base));
  }
  bool open = false;  // a value is being written
  // A value's end is known only when the next name starts, because more values may still be joined
  // to it. Values "a" and "b" of one name thus share a single end, after "a, b".
  for (std::size_t k = 0; k < n; ++k) {
    const Entry& e = entries_[k];
    if (!e.kept) continue;
    if (e.starts) {
      if (open) putWord(static_cast<std::size_t>(p - base));  // the previous value's end
      open = true;
      put(e.name);
      putWord(static_cast<std::size_t>(p - base));
    } else {
      *p++ = ',';
      *p++ = ' ';
    }
    put(e.value);
  }
  // The last value has no following name to close it.
  if (open) putWord(static_cast<std::size_t>(p - base));
  return out;
}

PackedRequest PackedRequest::pack(const CapturedRequest& r) {
  // unpack finds these by position through kId and its companions, so the order here and those
  // constants must change together.
  RecordTextBuilder b;
  b.field(r.id);
  b.field(r.projectId);
  b.field(r.serviceId);
  b.field(r.method);
  b.field(r.url);
  b.field(r.host);
  b.field(r.originalHost);
  b.field(r.path);
  b.field(r.ip);
  b.headersOf(r.headers);
  return {b.build(), r.endpointIdx, r.bodySize, r.isBodySaved, r.isReplayed, r.timestamp};
}

CapturedRequest PackedRequest::unpack() const {
  CapturedRequest r;
  // Assigning to strings copies the text, so the result does not depend on the packed buffer.
  r.id = text.field(kId);
  r.projectId = text.field(kProjectId);
  r.serviceId = text.field(kServiceId);
  r.endpointIdx = endpointIdx;
  r.method = text.field(kMethod);
  r.url = text.field(kUrl);
  r.host = text.field(kHost);
  r.originalHost = text.field(kOriginalHost);
  r.path = text.field(kPath);
  r.ip = text.field(kIp);
  r.headers = text.headers();
  r.bodySize = bodySize;
  r.isBodySaved = isBodySaved;
  r.isReplayed = isReplayed;
  r.timestamp = timestamp;
  return r;
}

PackedResponse PackedResponse::pack(const CapturedResponse& r) {
  RecordTextBuilder b;
  // The request id is the only text field of a response; the rest of its text is headers.
  b.field(r.requestId);
  b.headersOf(r.headers);
  return {b.build(), r.statusCode, r.bodySize, r.bodyBytes, r.isBodySaved, r.duration, r.timestamp};
}

CapturedResponse PackedResponse::unpack() const {
  CapturedResponse r;
  r.requestId = text.field(kRequestId);
  r.statusCode = statusCode;
  r.headers = text.headers();
  r.bodySize = bodySize;
  r.bodyBytes = bodyBytes;
  r.isBodySaved = isBodySaved;
  r.duration = duration;
  r.timestamp = timestamp;
  return r;
}

}  // namespace wendrift::models
