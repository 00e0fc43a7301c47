/*
 * Reads, checks, reshapes and writes JSON around Boost.JSON values. tryParse and writeTo convert
 * between text and bj::value, while valid, compact, indent and scanObject work on the text itself
 * through Scanner, so numbers keep their spelling and members their order. The two paths meet at
 * raw values: raw puts ready-made JSON text into a marker object, and writeTo recognises it and
 * passes the text through compact.
 */
#include "base/json.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace wendrift::json {

namespace {

// The length is given because the key starts with a zero byte, at which a plain literal would end.
constexpr std::string_view kRawKey{"\0wendrift.raw", 13};
constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 15];
  out += kHex[(v >> 8) & 15];
  out += kHex[(v >> 4) & 15];
  out += kHex[v & 15];
}

// ---- token scanner ---------------------------------------------------------

enum class Tok { BeginObject, EndObject, BeginArray, EndArray, Colon, Comma, Scalar };

// The text is a view into the scanned input, which must outlive the token.
struct Token {
  Tok kind;
  std::string_view text;
};

// A recursive-descent checker over one text. Its methods advance the shared pos_ and return false
// at the first error, leaving pos_ wherever it stopped. value, object and array emit tokens and
// need out_ set; string, number and literal only move pos_.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Tokenises one whole value followed only by white space.
  bool run(std::vector<Token>& out) {
    out_ = &out;
    skipWs();
    if (!value(0)) return false;
    skipWs();
    return pos_ == s_.size();
  }

  // Validates one value and returns its end, for member scanning.
  bool skipValue(size_t& pos) {
    // value always emits, so the tokens need somewhere to go even though they are dropped.
    std::vector<Token> ignored;
    out_ = &ignored;
    pos_ = pos;
    if (!value(0)) return false;
    pos = pos_;
    return true;
  }

  // Expects the opening quote at pos, since string skips that byte unchecked. pos moves past the
  // closing quote on success and is unchanged on failure.
  static bool stringAt(std::string_view s, size_t& pos) {
    Scanner sc(s);
    sc.pos_ = pos;
    if (!sc.string()) return false;
    pos = sc.pos_;
    return true;
  }

 private:
  void skipWs() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  // Takes the text from start up to pos_, so the caller must advance before emitting.
  void emit(Tok k, size_t start) { out_->push_back({k, s_.substr(start, pos_ - start)}); }

  bool value(int depth) {
    // The outermost value has depth 0 and the number in [[1]] has depth 2. The limit bounds the
    // recursion and so the stack.
    if (depth > static_cast<int>(kMaxDepth) || pos_ >= s_.size()) return false;
    size_t start = pos_;
    char c = s_[pos_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      if (!string()) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // A number or literal may end in the middle of a word, as in "truex"; the caller then
      // refuses the leftover byte.
      if (!number()) return false;
    } else if (!literal("true") && !literal("false") && !literal("null")) {
      return false;
    }
    // Objects and arrays have returned above after emitting their own tokens; only scalars get
    // here.
    emit(Tok::Scalar, start);
    return true;
  }

  bool literal(std::string_view word) {
    // A mismatch leaves pos_ alone, which lets value try the three words in turn.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool object(int depth) {
    size_t start = pos_++;
    emit(Tok::BeginObject, start);
    skipWs();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      start = pos_++;
      emit(Tok::EndObject, start);
      return true;
    }
    for (;;) {
      skipWs();
      start = pos_;
      // Runs again after each comma, so the '}' in {"a":1,} is refused for not being a key.
      if (pos_ >= s_.size() || s_[pos_] != '"' || !string()) return false;
      emit(Tok::Scalar, start);
      skipWs();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      start = pos_++;
      emit(Tok::Colon, start);
      skipWs();
      if (!value(depth + 1)) return false;
      skipWs();
      if (pos_ >= s_.size()) return false;
      start = pos_;
      if (s_[pos_] == ',') {
        ++pos_;
        emit(Tok::Comma, start);
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        emit(Tok::EndObject, start);
        return true;
      }
      return false;
    }
  }

  bool array(int depth) {
    size_t start = pos_++;
    emit(Tok::BeginArray, start);
    skipWs();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      start = pos_++;
      emit(Tok::EndArray, start);
      return true;
    }
    for (;;) {
      skipWs();
      // After a comma a value must follow, so [1,] fails here on the ']'.
      if (!value(depth + 1)) return false;
      skipWs();
      if (pos_ >= s_.size()) return false;
      start = pos_;
      if (s_[pos_] == ',') {
        ++pos_;
        emit(Tok::Comma, start);
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        emit(Tok::EndArray, start);
        return true;
      }
      return false;
    }
  }

  bool string() {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Control characters must be escaped in JSON. Bytes from 0x80 up pass without a UTF-8 check;
      // unquote and writeString deal with bad ones.
      if (c < 0x20) return false;
      if (c == '\\') {
        // Steps onto the escaped character, so that an escaped quote does not end the string.
        if (++pos_ >= s_.size()) return false;
        char e = s_[pos_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k)
            if (pos_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_ + k]))) return false;
          // Stops on the last hex digit; the shared increment below steps past it, as it does for
          // one-letter escapes.
          pos_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++pos_;
    }
    return false;
  }

  bool number() {
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return false;
    // A leading zero stands alone: for "01" the scan stops before the 1, which the caller then
    // refuses.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Token>* out_ = nullptr;
};

// Four hex digits at s[i], or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = hexDigitValue(s[k]);
    if (d < 0) return -1;
    // Each digit shifts the earlier ones up by four bits: "00e9" gives 0xE9.
    v = v << 4 | d;
  }
  return v;
}

}  // namespace

// Decodes a complete JSON string, quotes included. Bad syntax gives nullopt, while invalid UTF-8
// and lone surrogates are replaced by U+FFFD.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.empty() || quoted[0] != '"') return std::nullopt;
  // The closing quote must be the last byte: for "a"b with its inner quotes, end is 3 but the size
  // is 4. The loop below relies on this check and does no bounds checks on escapes.
  if (size_t end = 0; !Scanner::stringAt(quoted, end) || end != quoted.size()) return std::nullopt;
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [cp, len] = utf8::decode(s, i);
      if (cp == utf8::kInvalid)
        utf8::append(out, 0xFFFD);
      else
        out.append(s.substr(i, len));
      i += len;
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // The scanner has already seen four hex digits here, so hex4 cannot return -1.
        char32_t cp = static_cast<char32_t>(hex4(s, i));
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && s.substr(i, 2) == "\\u") {
          int low = hex4(s, i + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            // Skips the second escape whole: backslash, u and four digits.
            i += 6;
          }
        }
        // A surrogate left without its pair reads as U+FFFD.
        utf8::append(out, cp >= 0xD800 && cp < 0xE000 ? 0xFFFD : cp);
        break;
      }
      default: out += e;  // '"', '\\' and '/'
    }
  }
  return out;
}

// ---- writer ------------------------------------------------------------------

void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  // Appends to out, keeping what is there, so nested writes can share one buffer.
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          if (escapeHTML)
            appendU(out, c);
          else
            out += static_cast<char>(c);
          break;
        default:
          if (c < 0x20)
            appendU(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    auto [cp, len] = utf8::decode(s, i);
    if (cp == utf8::kInvalid) {
      // Bad bytes become an escape instead of an error, so the output is valid UTF-8 whatever the
      // input.
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Escaped even without escapeHTML: both are legal in JSON, but older JavaScript treats them
      // as line ends inside a string literal.
      appendU(out, cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string quote(std::string_view s, bool escapeHTML) {
  std::string out;
  writeString(out, s, escapeHTML);
  return out;
}

std::string formatNumber(double d) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(d)) throw Error("json: unsupported value: " + std::to_string(d));
  double a = std::fabs(d);
  char buf[64];
  std::to_chars_result r;
  // Plain digits are used for zero and from 1e-6 up to below 1e21, which also keeps the fixed form
  // well within buf. Without a precision, to_chars gives the shortest digits that read back as the
  // same double.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  r = exp ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
          : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // e-07 -> e-7, as Go writes it.
    size_t n = s.size();
    // In "1e-07" the zero at n - 2 is erased, giving "1e-7". Positive exponents start at 21 here
    // and need no such step.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// Appends v to out, recursing into arrays and objects in their stored order. When it throws, out
// keeps what was written so far.
void writeTo(std::string& out, const bj::value& v, WriteOptions opts) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: out += std::to_string(v.get_int64()); break;
    case bj::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case bj::kind::double_: out += formatNumber(v.get_double()); break;
    case bj::kind::string: writeString(out, v.get_string(), opts.escapeHTML); break;
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        writeTo(out, e, opts);
      }
      out += ']';
      break;
    }
    case bj::kind::object: {
      // Must come before the member loop, which would print the marker key. compact both checks
      // the text and strips its white space.
      if (isRaw(v)) {
        auto c = compact(rawText(v), opts.escapeHTML);
        if (!c) throw Error("json: error calling MarshalJSON: invalid raw value");
        out += *c;
        break;
      }
      out += '{';
      bool first = true;
      for (auto& m : v.get_object()) {
        if (!first) out += ',';
        first = false;
        writeString(out, m.key(), opts.escapeHTML);
        out += ':';
        writeTo(out, m.value(), opts);
      }
      out += '}';
      break;
    }
  }
}

std::string write(const bj::value& v, WriteOptions opts) {
  std::string out;
  writeTo(out, v, opts);
  return out;
}

bj::value raw(std::string text) {
  // The text is not checked here; bad JSON shows up only when writeTo reaches it.
  bj::object o;
  o.emplace(kRawKey, bj::string(text));
  return o;
}

bool isRaw(const bj::value& v) {
  auto* o = v.if_object();
  return o && o->size() == 1 && o->begin()->key() == kRawKey && o->begin()->value().is_string();
}

// Call only when isRaw(v) holds. The view points into v and ends with it.
std::string_view rawText(const bj::value& v) { return v.get_object().begin()->value().get_string(); }

bj::object sorted(std::initializer_list<std::pair<std::string_view, bj::value>> members) {
  bj::object o;
  // A key given twice keeps its last value.
  for (auto& [k, v] : members) o[k] = v;
  return sorted(std::move(o));
}

bj::object sorted(bj::object o) {
  std::vector<bj::key_value_pair*> items;
  // The pointers stay good because o is not resized before its values are moved out. Sorting
  // pointers avoids moving whole members around.
  for (auto& kv : o) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  bj::object out;
  out.reserve(items.size());
  for (auto* kv : items) out.emplace(kv->key(), std::move(kv->value()));
  return out;
}

std::optional<bj::value> tryParse(std::string_view text, bool* tooDeep) {
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::system::error_code ec;
  auto v = bj::parse(text, ec, {}, opts);
  // Set on success too, so the caller's flag never keeps an old value.
  if (tooDeep) *tooDeep = ec == bj::error::too_deep;
  if (ec) return std::nullopt;
  return v;
}

bj::value sortedDeep(const bj::value& v) {
  if (auto* a = v.if_array()) {
    bj::array out;
    out.reserve(a->size());
    // Elements keep their order; only the objects inside them are sorted.
    for (const auto& item : *a) out.push_back(sortedDeep(item));
    return out;
  }
  auto* o = v.if_object();
  // Raw text is left as it is, so members inside it are not sorted.
  if (!o || isRaw(v)) return v;
  bj::object copy;
  copy.reserve(o->size());
  for (const auto& kv : *o) copy.emplace(kv.key(), sortedDeep(kv.value()));
  return sorted(std::move(copy));
}

// ---- token-level operations -----------------------------------------------------

bool valid(std::string_view text) {
  std::vector<Token> toks;
  return Scanner(text).run(toks);
}

std::optional<std::string> compact(std::string_view text, bool escapeHTML) {
  std::vector<Token> toks;
  if (!Scanner(text).run(toks)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (auto& t : toks) {
    // In valid JSON the characters to escape can occur only inside strings, so other tokens are
    // copied whole.
    if (!escapeHTML || t.text.empty() || t.text[0] != '"') {
      out += t.text;
      continue;
    }
    for (size_t i = 0; i < t.text.size(); ++i) {
      char c = t.text[i];
      if (c == '<' || c == '>' || c == '&') {
        // Only literal characters are replaced; escapes already in the text pass through as
        // written.
        appendU(out, static_cast<unsigned char>(c));
      } else if (c == '\xe2' && i + 2 < t.text.size() && t.text[i + 1] == '\x80' &&
                 (t.text[i + 2] == '\xa8' || t.text[i + 2] == '\xa9')) {
        // The three bytes E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029. Unlike
        // writeString, this path escapes them only with escapeHTML.
        appendU(out, t.text[i + 2] == '\xa8' ? 0x2028 : 0x2029);
        i += 2;
      } else {
        out += c;
      }
    }
  }
  return out;
}

std::optional<std::string> indent(std::string_view text, std::string_view prefix, std::string_view ind) {
  std::vector<Token> toks;
  if (!Scanner(text).run(toks)) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  // Indents by the current depth, so depth must change before the call: up after an opening
  // bracket, down before a closing one.
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += ind;
  };
  for (size_t i = 0; i < toks.size(); ++i) {
    const auto& t = toks[i];
    switch (t.kind) {
      case Tok::BeginObject:
      case Tok::BeginArray:
        out += t.text;
        if (i + 1 < toks.size() && (toks[i + 1].kind == Tok::EndObject || toks[i + 1].kind == Tok::EndArray)) {
          // Keeps an empty container as {} or [] on one line. The closing token is consumed here,
          // so depth stays balanced.
          out += toks[++i].text;
        } else {
          ++depth;
          newline();
        }
        break;
      case Tok::EndObject:
      case Tok::EndArray:
        --depth;
        newline();
        out += t.text;
        break;
      case Tok::Comma:
        out += ',';
        newline();
        break;
      case Tok::Colon: out += ": "; break;
      case Tok::Scalar: out += t.text; break;
    }
  }
  // Like Go, white space after the last token is kept.
  size_t end = text.find_last_not_of(" \t\r\n");
  // The scan succeeded, so the text holds at least one token and end is a real position.
  out += text.substr(end + 1);
  return out;
}

std::optional<std::vector<Member>> scanObject(std::string_view text) {
  // Checking the whole text first is what lets the loop below ignore results and index without
  // bounds checks.
  if (!valid(text)) return std::nullopt;
  size_t pos = 0;
  auto ws = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
      ++pos;
  };
  ws();
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  ++pos;
  std::vector<Member> members;
  ws();
  if (text[pos] == '}') return members;
  for (;;) {
    ws();
    size_t keyStart = pos;
    Scanner::stringAt(text, pos);
    std::string key = *unquote(text.substr(keyStart, pos - keyStart));
    ws();
    ++pos;  // colon
    ws();
    size_t valStart = pos;
    Scanner sc(text);
    // Depth counts from 0 again here, one less than in the full check, so the limit cannot fail a
    // value that passed before.
    sc.skipValue(pos);
    // The value is a view into text, which must outlive the members. Duplicate keys are all kept,
    // in source order.
    members.push_back({std::move(key), text.substr(valStart, pos - valStart)});
    ws();
    // The byte after a value is ',' or '}'; either way it is stepped over, and a comma goes on to
    // the next key.
    if (text[pos++] == '}') return members;
  }
}

}  // namespace wendrift::json
