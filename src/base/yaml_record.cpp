/*
 * Turns YAML scalars and string lists into C++ values and writes strings so that they read back as
 * strings. Each read leaves its target alone on an absent or null node, and a wrong type goes to
 * cannotUnmarshal, which throws with the line. Both directions share boolWord, so needsQuotes
 * quotes the words that a plain scalar would give as a bool.
 */
#include "base/yaml_record.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/strings.hpp"

namespace wendrift::yaml {

namespace {

// yaml-cpp tags a quoted scalar "!" and a plain one "?".
bool isQuoted(const Node& n) { return n.Tag() == "!"; }

std::string kindName(const Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Null: return "!!null";
    default: return isQuoted(n) ? "!!str" : "!!scalar";
  }
}

// IsDefined goes first because IsNull throws on the invalid node that a missing key gives.
bool absent(const Node& n) { return !n.IsDefined() || n.IsNull(); }

}  // namespace

// Mark().line counts from 0, hence the + 1.
void cannotUnmarshal(const Node& n, std::string_view value, std::string_view into) {
  std::string shown = value.empty() ? "" : fmt::format(" `{}`", value);
  throw errorf("yaml: line {}: cannot unmarshal {}{} into {}", n.Mark().line + 1, kindName(n), shown, into);
}

bool recordNode(const Node& n, std::string_view into) {
  if (absent(n)) return false;
  if (!n.IsMap()) cannotUnmarshal(n, n.IsScalar() ? n.Scalar() : "", into);
  return true;
}

// Quoting matters only for the true/false spellings: a quoted "yes" is true, a quoted "true" gives
// nullopt.
std::optional<bool> boolWord(std::string_view s, bool quoted) {
  static const std::set<std::string_view> yes = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const std::set<std::string_view> no = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  if (yes.count(s)) return true;
  if (no.count(s)) return false;
  if (quoted) return std::nullopt;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

void read(const Node& n, std::string& out) {
  if (absent(n)) return;
  if (!n.IsScalar()) cannotUnmarshal(n, "", "string");
  out = n.Scalar();
}

void read(const Node& n, bool& out) {
  if (absent(n)) return;
  if (!n.IsScalar()) cannotUnmarshal(n, "", "bool");
  auto b = boolWord(n.Scalar(), isQuoted(n));
  if (!b) cannotUnmarshal(n, n.Scalar(), "bool");
  out = *b;
}

void read(const Node& n, std::optional<bool>& out) {
  if (absent(n)) return;
  bool b = false;
  read(n, b);
  out = b;
}

// Decimal or 0x hexadecimal with an optional sign; nothing after the digits.
void read(const Node& n, std::int64_t& out) {
  if (absent(n)) return;
  if (!n.IsScalar()) cannotUnmarshal(n, "", "int");
  const std::string& s = n.Scalar();
  if (isQuoted(n) || s.empty()) cannotUnmarshal(n, s, "int");
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  bool hex = s.size() > start + 2 && s[start] == '0' && (s[start + 1] == 'x' || s[start + 1] == 'X');
  char* end = nullptr;
  errno = 0;
  // The base is given, not detected, so 010 reads as 10 and not as octal 8.
  long long v = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
  bool digitsOnly = s.size() > start && std::isdigit(static_cast<unsigned char>(s[hex ? start + 2 : start]));
  // errno catches a value beyond 64 bits, end catches trailing text such as 12a.
  if (!digitsOnly || errno != 0 || end != s.c_str() + s.size()) cannotUnmarshal(n, s, "int");
  out = v;
}

// The list replaces the old one instead of adding to it. A null item becomes an empty string,
// since read leaves s untouched.
void read(const Node& n, std::vector<std::string>& out) {
  if (absent(n)) return;
  if (!n.IsSequence()) cannotUnmarshal(n, "", "[]string");
  out.clear();
  for (const auto& item : n) {
    std::string s;
    read(item, s);
    out.push_back(std::move(s));
  }
}

bool needsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (s == "~" || s == "null" || s == "Null" || s == "NULL" || s == "<<" || s == "=") return true;
  // Tests that there is a value, not which: "no" holds false and still needs quotes.
  if (boolWord(s, false)) return true;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Any leading digit is enough, so 1.2.3 is quoted too, though it is no number.
  if (digit(s[0])) return true;
  if ((s[0] == '+' || s[0] == '-' || s[0] == '.') && s.size() > 1 && (digit(s[1]) || s[1] == '.')) return true;
  std::string lower = toLower(s);
  for (std::string_view special : {".inf", "+.inf", "-.inf", ".nan"})
    if (lower == special) return true;
  return false;
}

void writeString(YAML::Emitter& out, const std::string& s) {
  // DoubleQuoted applies only to the next value written.
  if (needsQuotes(s)) out << YAML::DoubleQuoted;
  out << s;
}

Node load(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw errorf("yaml: {}", e.what());
  }
}

// The emitter ends its text without a line feed, so one is added here.
std::string finish(YAML::Emitter& out) {
  if (!out.good()) throw errorf("yaml: {}", out.GetLastError());
  std::string s = out.c_str();
  s.push_back('\n');
  return s;
}

}  // namespace wendrift::yaml
