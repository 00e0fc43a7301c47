/*
 * Checks the record reader and writer through one sample struct whose members cover the supported
 * field types and omit rules. The first test compares exact output and reads it back; the second
 * covers tolerated input, then a table of mismatches with their full messages. Both go through the
 * small helpers written and read, so real JSON text is used in each direction.
 */
#include "base/json_record.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"

namespace wendrift::json {
namespace {

struct Inner {
  std::string label;
  // Sample's defaulted comparison needs this for its optional and vector of Inner.
  bool operator==(const Inner&) const = default;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (label))
constexpr auto recordFields(const Inner*) { return record::table("Inner", {{"label", "label"}}); }

struct Sample {
  std::string name;
  std::string note;
  int count = 0;
  std::int64_t big = 0;
  std::uint32_t version = 0;
  // Two flags of the same type under different rules: unset, on is written as true while flag is
  // left out.
  std::optional<bool> on;
  std::optional<bool> flag;
  std::vector<std::string> tags;
  std::map<std::string, std::string> extra;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  Time at = kZeroTime;
  std::chrono::nanoseconds took{0};
  std::string secret;  // no row: in no format
  bool operator==(const Sample&) const = default;
};
// secret is described here but has no table row, which is what keeps it out of both reading and
// writing.
BOOST_DESCRIBE_STRUCT(Sample, (),
                      (name, note, count, big, version, on, flag, tags, extra, inner, items, at, took, secret))
constexpr auto recordFields(const Sample*) {
  using enum record::Rule;
  // Each row pairs a member name with its JSON key. They differ for version, so output and errors
  // must both say "v".
  return record::table("Sample", {{"name", "name"},
                                  {"note", "note", kOmitEmpty},
                                  {"count", "count", kOmitEmpty},
                                  {"big", "big"},
                                  {"version", "v"},
                                  {"on", "on", kDefaultTrue},
                                  {"flag", "flag", kOmitEmpty},
                                  {"tags", "tags", kNullWhenEmpty},
                                  {"extra", "extra", kOmitEmpty},
                                  {"inner", "inner", kOmitEmpty},
                                  {"items", "items", kOmitEmpty},
                                  {"at", "at"},
                                  {"took", "took"}});
}

std::string written(const Sample& s) { return write(writeRecord(s)); }
// The parser decides the number kind the integer checks depend on: 1.0 and 1e3 arrive as doubles,
// 9223372036854775808 as uint64.
Sample read(std::string_view text) { return readRecord<Sample>(boost::json::parse(text)); }

TEST(JsonRecord, WritesKeysInDeclaredOrderByTheirRules) {
  // note, count, flag, extra, inner and items are empty and drop out, while big and v stay as
  // zeros because their rows name no rule.
  EXPECT_EQ(written(Sample{}),
            R"({"name":"","big":0,"v":0,"on":true,"tags":null,"at":"0001-01-01T00:00:00Z","took":0})");
  Sample s;
  s.name = "a";
  s.note = "n";
  s.count = 2;
  // Both flags are set to false: on must not fall back to its default of true, and flag must not
  // count as empty.
  s.on = false;
  s.flag = false;
  s.tags = {"x"};
  // Inserted out of order to show that the keys come out sorted.
  s.extra = {{"z", "1"}, {"b", "2"}};
  // A present but blank record is still written, as {"label":""}.
  s.inner = Inner{};
  s.items = {Inner{"i"}};
  s.took = std::chrono::nanoseconds(1500);
  s.secret = "k";
  EXPECT_EQ(written(s), R"({"name":"a","note":"n","count":2,"big":0,"v":0,"on":false,"flag":false,"tags":["x"],)"
                        R"("extra":{"b":"2","z":"1"},"inner":{"label":""},"items":[{"label":"i"}],)"
                        R"("at":"0001-01-01T00:00:00Z","took":1500})");
  // The half second checks that fractions survive the round trip.
  s.at = *parseRFC3339("2024-05-06T07:08:09.5Z");
  Sample back = s;
  // secret never reaches the text, so the expected value must lack it.
  back.secret.clear();
  EXPECT_EQ(read(written(s)), back);
}

TEST(JsonRecord, ReadsLenientlyAndNamesTheFieldOfAWrongType) {
  // The unset on stays unset here: its default of true belongs to writing, not reading.
  EXPECT_EQ(read("null"), Sample{});
  EXPECT_EQ(read(R"({"name":null,"unknown":[1],"secret":"k"})"), Sample{});
  // Both numbers sit exactly on a limit, the lowest int64 and the highest uint32. Only version is
  // compared, but a refused big would throw.
  EXPECT_EQ(read(R"({"big":-9223372036854775808,"v":4294967295})").version, 4294967295u);

  // The range cases lie one step past a limit, such as 4294967296 for uint32. For a bad label
  // inside items the message names label, since the nested record reads its members under their
  // own keys.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into value of type Sample"},
      {R"({"name":5})", "json: cannot unmarshal number into field name of type string"},
      {R"({"on":"yes"})", "json: cannot unmarshal string into field on of type bool"},
      {R"({"count":1.0})", "json: cannot unmarshal number into field count of type int"},
      {R"({"count":2147483648})", "json: cannot unmarshal number into field count of type int"},
      {R"({"big":9223372036854775808})", "json: cannot unmarshal number into field big of type int64"},
      {R"({"v":-1})", "json: cannot unmarshal number into field v of type uint32"},
      {R"({"v":4294967296})", "json: cannot unmarshal number into field v of type uint32"},
      {R"({"took":1e3})", "json: cannot unmarshal number into field took of type int64"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into field tags of type []string"},
      {R"({"tags":["x",1]})", "json: cannot unmarshal number into field tags of type string"},
      {R"({"extra":[]})", "json: cannot unmarshal array into field extra of type map[string]string"},
      {R"({"inner":"x"})", "json: cannot unmarshal string into field inner of type Inner"},
      {R"({"items":{}})", "json: cannot unmarshal object into field items of type array"},
      {R"({"items":[{"label":true}]})", "json: cannot unmarshal bool into field label of type string"},
      {R"({"at":1})", "json: cannot unmarshal number into field at of type time"},
      {R"({"at":"yesterday"})", R"(parsing time "yesterday" for field at: not RFC 3339)"},
  };
  for (const auto& c : cases) {
    // All cases share the same assertions, so the trace shows which input failed.
    SCOPED_TRACE(c.text);
    try {
      read(c.text);
      // Reached only when read accepts the input; it records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.want);
    }
  }
}

}  // namespace
}  // namespace wendrift::json
