#pragma once
// Header rules compiled once and resolved per request against the two
// variables {{target_host}} and {{original_host}}. A compiled rule is never
// changed, so many request tasks may share it without a lock.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "configstore/records.hpp"

namespace wendrift::configstore {

inline constexpr std::string_view kVarTargetHost = "target_host";
inline constexpr std::string_view kVarOriginalHost = "original_host";

using HeaderVariables = std::map<std::string, std::string, std::less<>>;

struct HeaderSegment {
  std::string literal;
  std::string variable;  // non-empty: the segment stands for this variable
};

struct CompiledHeader {
  std::string name;
  std::string mode;
  bool enabled = true;
  bool isLiteral = true;
  std::string literal;
  std::vector<HeaderSegment> segments;

  std::string resolve(const HeaderVariables& vars) const;
};

CompiledHeader compileHeader(const HeaderEntry& entry);
std::vector<CompiledHeader> compileHeaders(std::span<const HeaderEntry> entries);

// Go's canonical header key: "x-forwarded-for" -> "X-Forwarded-For".
std::string canonicalHeaderKey(std::string_view name);

// What a rule can do to one request; the callers differ in what remove leaves.
class HeaderTarget {
 public:
  virtual ~HeaderTarget() = default;
  virtual void setHost(const std::string& host) = 0;
  virtual void set(const std::string& name, const std::string& value) = 0;
  virtual void append(const std::string& name, const std::string& value) = 0;
  virtual void remove(const std::string& name) = 0;
};

// Applies the enabled rules in list order; names other than host reach the
// target in canonical form.
void applyHeaders(std::span<const CompiledHeader> rules, const HeaderVariables& vars, HeaderTarget& target);

}  // namespace wendrift::configstore
