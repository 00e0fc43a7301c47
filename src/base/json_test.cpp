/*
 * Pins the JSON writer and the raw-text functions by comparing exact strings. The writer tests fix
 * escaping, number spelling and member order. The token tests work on JSON text that is not turned
 * into values first, so they check that spellings such as 1.50 or 1E+2 come through unchanged.
 * Cases sit in tables that pair an input with the expected result.
 */
#include "base/json.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace wendrift::json {
namespace {

TEST(JsonWrite, GoCompatibleStrings) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"a<b>&c", false, R"("a<b>&c")"},
      {"line\nfeed\ttab\r", true, R"("line\nfeed\ttab\r")"},
      {std::string("nul\0x", 5), true, R"("nul\u0000x")"},
      {"\x1f", true, R"("\u001f")"},
      {"quote\" back\\", true, R"("quote\" back\\")"},
      {"\u2028\u2029", false, R"("\u2028\u2029")"},
      {"caf\xc3\xa9", true, "\"caf\xc3\xa9\""},
      {"bad\xff", true, R"("bad\ufffd")"},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in, c.html), c.want) << c.in;
}

TEST(JsonWrite, NumbersInShortestForm) {
  struct Case {
    double in;
    // The cases sit on both sides of the switch to exponents: 1e20 is written out in 21 digits but
    // 1e21 is not, and 0.000001 stays decimal while 1e-7 does not.
    std::string want;
  } cases[] = {{1.5, "1.5"},       {0, "0"},          {100, "100"},       {1e20, "100000000000000000000"},
               {1e21, "1e+21"},    {1e-7, "1e-7"},    {0.000001, "0.000001"}, {-2.5e-10, "-2.5e-10"},
               {0.1, "0.1"},       {123456789.125, "123456789.125"}};
  for (auto& c : cases) EXPECT_EQ(formatNumber(c.in), c.want);
  EXPECT_THROW(formatNumber(std::numeric_limits<double>::quiet_NaN()), Error);
  EXPECT_THROW(write(bj::value(std::numeric_limits<double>::infinity())), Error);
}

TEST(JsonWrite, ObjectsKeepOrderAndRawIsSpliced) {
  bj::object o;
  o["z"] = 1;
  // Only the spaces go from raw text. 1.50 keeps its last zero, which a round trip through a
  // double would lose.
  o["a"] = raw(R"( { "n" : 1.50 , "b":[ 1 ,2] } )");
  o["m"] = "x";
  EXPECT_EQ(write(o), R"({"z":1,"a":{"n":1.50,"b":[1,2]},"m":"x"})");
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(write(sorted({{"b", 1}, {"a", true}, {"B", nullptr}})), R"({"B":null,"a":true,"b":1})");
  EXPECT_THROW(write(raw("{bad")), Error);
}

TEST(JsonTokens, CompactAndIndentKeepSpellings) {
  std::string in = R"({ "n": 1.50, "e": 1E+2, "s": "a\u00e9 b", "empty": {}, "list": [ ], "x": [1, {"y": null}] })";
  EXPECT_EQ(*compact(in), R"({"n":1.50,"e":1E+2,"s":"a\u00e9 b","empty":{},"list":[],"x":[1,{"y":null}]})");
  EXPECT_EQ(*indent(R"({"a":[1,2],"b":{}})", "", "  "), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  EXPECT_EQ(*indent("[]", "> ", "\t"), "[]");
  EXPECT_EQ(*compact(R"({"h":"<a&b>"})", true), R"({"h":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(write(raw(R"(["<\u2028>"])")), R"(["\u003c\u2028\u003e"])");
  // Leading white space is dropped, but the space and newline after the value are kept.
  EXPECT_EQ(*indent(" \n{\"a\":1} \n", "", "  "), "{\n  \"a\": 1\n} \n");
}

TEST(JsonTokens, RejectsInvalidText) {
  for (std::string bad : {"", " ", "{", "[1,]", "{\"a\"}", "01", "1.", "-", "tru", "\"a\x01\"", "\"\\x\"",
                          "{} {}", "[1] x", "{\"a\":1,}", "nul", "\"\\u12g4\""})
    EXPECT_FALSE(valid(bad)) << bad;
  for (std::string good : {"0", "-0.5e-3", "\"\"", "null", " [true,false] ", "{\"a\":{\"b\":[]}}"})
    EXPECT_TRUE(valid(good)) << good;
  // The brackets balance, so only the depth of 20000 can make this text invalid.
  EXPECT_FALSE(valid(std::string(20000, '[') + std::string(20000, ']')));
}

TEST(JsonTokens, ScanObjectGivesRawMembers) {
  auto m = scanObject(R"( {"id" : 1.50, "m\u0065thod":"x", "params": [1, 2] , "id": "a-1"} )");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].key, "id");
  EXPECT_EQ((*m)[0].raw, "1.50");
  EXPECT_EQ((*m)[1].key, "method");
  EXPECT_EQ((*m)[2].raw, "[1, 2]");
  EXPECT_EQ((*m)[3].raw, "\"a-1\"");
  EXPECT_FALSE(scanObject("[1]"));
  EXPECT_FALSE(scanObject("{\"a\":}"));
  EXPECT_TRUE(scanObject("{}")->empty());
  // Keys that are not UTF-8 are read as Go reads them, never thrown on.
  auto odd = scanObject("{\"a\xcb\xcb\":1,\"\\ud800\":2}");
  ASSERT_TRUE(odd);
  // Each stray byte gives its own U+FFFD.
  EXPECT_EQ((*odd)[0].key, "a\uFFFD\uFFFD");
  EXPECT_EQ((*odd)[1].key, "\uFFFD");
}

TEST(JsonTokens, UnquoteReadsStringsAsGoDoes) {
  struct Case {
    std::string quoted;
    // No value means the input is not exactly one quoted string: a missing end quote, a trailing
    // space and an unknown escape all count.
    std::optional<std::string> text;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83dx")", "\uFFFDx"},
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {"\"\xff\xe2\x82\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xe2\x82\xac\"", "\u20ac"},
      {R"("open)", std::nullopt},
      {R"("a" )", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {R"("\x")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote(c.quoted), c.text) << c.quoted;
}

}  // namespace
}  // namespace wendrift::json
