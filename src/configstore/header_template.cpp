/*
 * Splits header values into text and variable segments once, then fills them in for each request.
 * compileHeader does the parsing, resolve joins the segments with the given variables, and
 * applyHeaders walks the rules and passes the outcome to a HeaderTarget. Values without a variable
 * are stored as plain text and skip the joining.
 */
#include "configstore/header_template.hpp"

#include "base/strings.hpp"
#include "configstore/text.hpp"

namespace wendrift::configstore {

CompiledHeader compileHeader(const HeaderEntry& entry) {
  CompiledHeader c;
  c.name = entry.name;
  c.mode = entry.mode;
  c.enabled = isEnabled(entry.enabled);
  std::string_view value = entry.value;
  if (value.find("{{") == std::string_view::npos) {
    c.literal = entry.value;
    return c;
  }
  std::vector<HeaderSegment> segments;
  auto literal = [&](std::string_view text) {
    if (!text.empty()) segments.push_back({std::string(text), ""});
  };
  size_t pos = 0;
  while (pos < value.size()) {
    size_t open = value.find("{{", pos);
    if (open == std::string_view::npos) {
      literal(value.substr(pos));
      break;
    }
    literal(value.substr(pos, open - pos));
    size_t close = value.find("}}", open + 2);
    if (close == std::string_view::npos) {
      // An opening pair without a closing one is kept as text, braces included.
      literal(value.substr(open));
      break;
    }
    // For "a{{ target_host }}b", open is 1 and close is 16; the trimmed name is "target_host" and
    // the scan resumes at 18, on "b".
    std::string name = trimSpace(value.substr(open + 2, close - open - 2));
    if (name.empty()) {
      literal("{{}}");
    } else {
      segments.push_back({"", std::move(name)});
    }
    pos = close + 2;
  }
  bool hasVariable = false;
  for (const auto& s : segments) hasVariable = hasVariable || !s.variable.empty();
  // Reached with values such as "a{{ }}b", whose braces name nothing; the pieces are joined into
  // the literal "a{{}}b".
  if (!hasVariable) {
    for (const auto& s : segments) c.literal += s.literal;
    return c;
  }
  c.isLiteral = false;
  c.segments = std::move(segments);
  return c;
}

std::vector<CompiledHeader> compileHeaders(std::span<const HeaderEntry> entries) {
  std::vector<CompiledHeader> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(compileHeader(e));
  return out;
}

std::string CompiledHeader::resolve(const HeaderVariables& vars) const {
  if (isLiteral) return literal;
  std::string out;
  for (const auto& s : segments) {
    if (s.variable.empty()) {
      out += s.literal;
    } else if (auto it = vars.find(s.variable); it != vars.end()) {
      out += it->second;
    }
  }
  return out;
}

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (c == ' ' || c >= 0x80 || c < 0x21) return std::string(name);  // Go leaves such keys alone
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter is raised at the start and after a hyphen, and lowered elsewhere: "x-FOO" becomes
    // "X-Foo".
    upper = c == '-';
  }
  return out;
}

void applyHeaders(std::span<const CompiledHeader> rules, const HeaderVariables& vars, HeaderTarget& target) {
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    // An empty mode counts as "set".
    bool set = rule.mode.empty() || rule.mode == "set";
    // Host goes through setHost and only in set mode; append and remove rules for it have no
    // effect.
    if (toLower(rule.name) == "host") {
      if (set) target.setHost(rule.resolve(vars));
      continue;
    }
    std::string key = canonicalHeaderKey(rule.name);
    if (set) {
      target.set(key, rule.resolve(vars));
    } else if (rule.mode == "append") {
      target.append(key, rule.resolve(vars));
    } else if (rule.mode == "remove") {
      target.remove(key);
    }
  }
}

}  // namespace wendrift::configstore
