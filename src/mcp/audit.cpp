/*
 * Writes the log line of a tool call with the secrets in its arguments masked. redactArgs parses
 * the text, and mask walks the tree and changes it in place. The boolean handed up through the
 * helpers decides whether the tree is written out or the original text is returned untouched.
 */
#include "mcp/audit.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/strings.hpp"

namespace wendrift::mcp {

namespace bj = boost::json;

namespace {

const bj::string kMask = "***";

bool secretName(std::string_view name) {
  std::string n = toLower(name);
  // This is a substring match, so it also masks harmless names: "monkey" contains "key".
  for (std::string_view word : {"password", "token", "key"})
    if (n.find(word) != std::string::npos) return true;
  return false;
}

bool maskValue(bj::value& v) {
  // An existing mask counts as no change, so text that holds no other secret keeps its exact
  // bytes. Any other value, a number or a whole object too, is replaced.
  if (v.is_string() && v.get_string() == kMask) return false;
  v = kMask;
  return true;
}

bool maskHeaders(bj::value& headers) {
  bool changed = false;
  if (headers.is_object()) {
    for (auto& kv : headers.as_object()) changed |= maskValue(kv.value());
  } else if (headers.is_array()) {
    // In a list of rules only "value" is masked here; the header name stays readable.
    for (auto& rule : headers.as_array()) {
      if (!rule.is_object()) continue;
      for (auto& kv : rule.as_object())
        if (equalFold(kv.key(), "value")) changed |= maskValue(kv.value());
    }
  }
  return changed;
}

// Masks in place and sorts every object's members; true when anything was
// masked.
bool mask(bj::value& v) {
  bool changed = false;
  if (v.is_array()) {
    for (auto& item : v.as_array()) changed |= mask(item);
  } else if (v.is_object()) {
    auto& o = v.as_object();
    // A "headers" member gets both passes. They are joined with | and not ||, since a short
    // circuit would skip mask, which sorts the rules and covers secret names in them.
    for (auto& kv : o) {
      if (secretName(kv.key()))
        changed |= maskValue(kv.value());
      else if (equalFold(kv.key(), "headers"))
        changed |= maskHeaders(kv.value()) | mask(kv.value());
      else
        changed |= mask(kv.value());
    }
    // Sorting replaces the object, so it has to wait until the loop over its members is done.
    o = json::sorted(std::move(o));
  }
  return changed;
}

}  // namespace

std::string redactArgs(const std::string& raw) {
  auto v = json::tryParse(raw);
  if (!v || !v->is_object()) return raw;
  if (!mask(*v)) return raw;
  try {
    return json::write(*v);
  } catch (const std::exception&) {
    return raw;
  }
}

std::string auditLine(const std::string& tool, const std::string& rawArgs, const std::optional<std::string>& failure) {
  return fmt::format("wendrift mcp: write tool={} args={} result={}\n", tool, redactArgs(rawArgs),
                     failure ? "error: " + *failure : std::string("ok"));
}

}  // namespace wendrift::mcp
