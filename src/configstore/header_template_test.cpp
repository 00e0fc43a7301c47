/*
 * Checks header templates at three levels: compiling one value and resolving its {{name}} parts,
 * applying a list of compiled rules to a target, and spelling header names in canonical form.
 * Entries go through compileHeader or the rules helper first, and the compiled result is then
 * resolved against a variable map. RecordingTarget stands in for the real request, so the tests
 * read back what applyHeaders did to it. The last test resolves one compiled list from several
 * threads at once.
 */
#include "configstore/header_template.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace wendrift::configstore {
namespace {

const HeaderVariables kVars{{"target_host", "localhost"}, {"original_host", "app.test"}};

TEST(HeaderTemplate, CompileAndResolve) {
  // The value {{TARGET_HOST}} resolves to an empty string because names match by case and an
  // unknown name yields nothing. Braces that are unclosed or hold no name stay as text, though
  // blanks between them are dropped, so "x{{   }}y" becomes "x{{}}y".
  struct Case {
    std::string value, resolved;
    bool literal;
  } cases[] = {
      {"{{target_host}}:8080", "localhost:8080", false},
      {"{{ original_host }}", "app.test", false},
      {"{{TARGET_HOST}}", "", false},
      {"pre-{{original_host}}-post", "pre-app.test-post", false},
      {"a{{b", "a{{b", true},
      {"x{{}}y", "x{{}}y", true},
      {"x{{   }}y", "x{{}}y", true},
      {"}}{{", "}}{{", true},
      {"plain", "plain", true},
      {"{{a}}{{", "{{", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CompiledHeader h = compileHeader(HeaderEntry{"X", c.value, "", std::nullopt});
    EXPECT_EQ(h.isLiteral, c.literal);
    EXPECT_EQ(h.resolve(kVars), c.resolved);
    // An entry whose enabled switch is unset counts as on; only an explicit false turns it off.
    EXPECT_TRUE(h.enabled);
  }
  EXPECT_FALSE(compileHeader(HeaderEntry{"X", "", "", false}).enabled);
}

// Stores names exactly as applyHeaders passes them, so a lookup under "X-A" succeeds only if the
// rule's "x-a" was made canonical first.
class RecordingTarget : public HeaderTarget {
 public:
  std::string host = "orig";
  std::map<std::string, std::vector<std::string>> headers;
  void setHost(const std::string& h) override { host = h; }
  void set(const std::string& n, const std::string& v) override { headers[n] = {v}; }
  void append(const std::string& n, const std::string& v) override { headers[n].push_back(v); }
  void remove(const std::string& n) override { headers.erase(n); }
};

std::vector<CompiledHeader> rules(std::vector<HeaderEntry> entries) { return compileHeaders(entries); }

TEST(HeaderTemplate, ApplyRules) {
  RecordingTarget t;
  // Append has no effect on Host, which holds a single value; the next rule, with an empty mode,
  // does replace it.
  applyHeaders(rules({{"Host", "x", "append", std::nullopt}}), kVars, t);
  EXPECT_EQ(t.host, "orig");
  applyHeaders(rules({{"HOST", "{{target_host}}:1", "", std::nullopt}}), kVars, t);
  EXPECT_EQ(t.host, "localhost:1");

  RecordingTarget two;
  applyHeaders(rules({{"x-a", "1", "set", std::nullopt}, {"X-A", "2", "append", std::nullopt}}), kVars, two);
  EXPECT_EQ(two.headers["X-A"], (std::vector<std::string>{"1", "2"}));
  RecordingTarget one;
  // Rules run in list order, so a set that follows an append discards the appended "1".
  applyHeaders(rules({{"x-a", "1", "append", std::nullopt}, {"x-A", "2", "set", std::nullopt}}), kVars, one);
  EXPECT_EQ(one.headers["X-A"], (std::vector<std::string>{"2"}));

  RecordingTarget other;
  other.headers["X-Forwarded-For"] = {"1.2.3.4"};
  // Four outcomes in one pass: remove erases an existing header, a disabled rule and an unknown
  // mode do nothing, and an empty mode acts as set.
  applyHeaders(rules({{"x-forwarded-for", "", "remove", std::nullopt},
                      {"X-Off", "v", "", false},
                      {"X-Odd", "v", "replace", std::nullopt},
                      {"X-On", "v", "", std::nullopt}}),
               kVars, other);
  // Uses count because operator[] would insert the missing key.
  EXPECT_EQ(other.headers.count("X-Forwarded-For"), 0u);
  EXPECT_EQ(other.headers.count("X-Off"), 0u);
  EXPECT_EQ(other.headers.count("X-Odd"), 0u);
  EXPECT_EQ(other.headers["X-On"], (std::vector<std::string>{"v"}));
}

TEST(HeaderTemplate, CanonicalKeys) {
  EXPECT_EQ(canonicalHeaderKey("x-forwarded-FOR"), "X-Forwarded-For");
  EXPECT_EQ(canonicalHeaderKey("content-type"), "Content-Type");
  // A name with a space comes back unchanged.
  EXPECT_EQ(canonicalHeaderKey("bad key"), "bad key");
}

// Compiled rules are read by many request tasks at once.
TEST(HeaderTemplate, SharedBetweenThreads) {
  const auto compiled = rules({{"X", "{{original_host}}-{{target_host}}", "", std::nullopt}});
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // Each thread has its own values, so a result mixed up between threads would differ from
      // "h0-t", "h1-t" and so on.
      HeaderVariables vars{{"original_host", "h" + std::to_string(i)}, {"target_host", "t"}};
      for (int n = 0; n < 1000; ++n)
        if (compiled[0].resolve(vars) != "h" + std::to_string(i) + "-t") ++bad;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace wendrift::configstore
