#pragma once
// JSON as the system writes it: Go-compatible escaping and number output, raw
// passthrough of values kept as text, ad-hoc objects with sorted keys, and a
// token-level compactor/re-indenter that keeps number and string bytes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace wendrift::json {

namespace bj = boost::json;

struct WriteOptions {
  // Writes <, > and & as \u003c, \u003e and \u0026.
  bool escapeHTML = true;
};

// Compact text of a value. Objects keep their insertion order. Throws Error
// for a value with no JSON form (NaN or infinite numbers).
std::string write(const bj::value& v, WriteOptions opts = {});
void writeTo(std::string& out, const bj::value& v, WriteOptions opts = {});
void writeString(std::string& out, std::string_view s, bool escapeHTML = true);
std::string quote(std::string_view s, bool escapeHTML = true);
// Shortest form that reads back the same, 'e' form outside [1e-6, 1e21).
std::string formatNumber(double d);

// A value held as JSON text and spliced (compacted) when written, so number
// spellings and key order survive. The text must be valid JSON.
bj::value raw(std::string text);
bool isRaw(const bj::value& v);
std::string_view rawText(const bj::value& v);

// An ad-hoc result object: keys in ascending byte order.
bj::object sorted(std::initializer_list<std::pair<std::string_view, bj::value>> members);
bj::object sorted(bj::object o);

// Deepest nesting of arrays and objects that any reader here accepts: far
// beyond real payloads, and shallow enough for recursion on a thread's stack.
inline constexpr std::size_t kMaxDepth = 10000;

// nullopt for invalid JSON, including nesting deeper than kMaxDepth, which
// also sets *tooDeep when given.
std::optional<bj::value> tryParse(std::string_view text, bool* tooDeep = nullptr);

// A copy with the keys of every object, at every depth, in ascending byte order.
bj::value sortedDeep(const bj::value& v);

// Token-level operations on JSON text; nullopt when the text is not valid.
bool valid(std::string_view text);
// The text of one JSON string token, read as Go reads it: bytes that are not
// UTF-8 and unpaired surrogate escapes become U+FFFD.
std::optional<std::string> unquote(std::string_view quoted);
// With escapeHTML, <, > and & inside strings become \u003c, \u003e, \u0026
// (and U+2028/U+2029 are escaped), as Go writes raw values.
std::optional<std::string> compact(std::string_view text, bool escapeHTML = false);
// Go's json.Indent: every element on its own line behind prefix and indent;
// empty arrays and objects stay "[]" and "{}"; leading white space is
// dropped and trailing white space kept.
std::optional<std::string> indent(std::string_view text, std::string_view prefix, std::string_view indent);

// The members of a top-level object with their raw value texts, in text
// order; nullopt when the text is not a valid JSON object.
struct Member {
  std::string key;      // decoded
  std::string_view raw; // the value's bytes inside text
};
std::optional<std::vector<Member>> scanObject(std::string_view text);

}  // namespace wendrift::json
