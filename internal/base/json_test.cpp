/*
 * Tests for JSON reading and writing that mimic Go's encoding/json. decodeRec drives one
 * JsonReader through every member of Rec, and the cases check decoded values, unchanged defaults
 * and exact error texts. Further tests cover the byte-exact output of DumpCompact and DumpIndent,
 * the SetOmitEmpty and SetOrNull helpers, the nesting limit on all three parsers, U+FFFD
 * replacement of ill-formed string text, and the length cap on quoted error input.
 */
#include "internal/base/json.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tq {
namespace {

// Every default is non-empty ("keep", 7, 9, {"default"}), so a test can tell a member that was
// left alone from one written with a zero value.
struct Rec {
  std::string name = "keep";
  int64_t count = 7;
  uint32_t small = 9;
  bool flag = false;
  double ratio = 0;
  float f32 = 0;
  std::optional<std::string> note;
  SysTime at = ZeroTime();
  std::vector<std::string> tags{"default"};
};

// A parse failure returns early through TQ_ASSIGN_OR_RETURN, so blank input reports the parser's
// error rather than the reader's. Every chained call still runs, but after the first failure the
// rest do nothing, so status() holds that first error.
Status decodeRec(std::string_view text, Rec& r) {
  TQ_ASSIGN_OR_RETURN(OrderedJson v, ParseJSON(text));
  JsonReader rd(v, "Rec");
  rd.String("name", r.name)
      .Int("count", r.count)
      .Int("small", r.small)
      .Bool("flag", r.flag)
      .Float64("ratio", r.ratio)
      .Float32("f32", r.f32)
      .OptString("note", r.note)
      .Time("at", r.at)
      .StringList("tags", r.tags);
  return rd.status();
}

TEST(Json, ReaderFollowsGoRules) {
  Rec r;
  // 4294967295 is the uint32 maximum, the largest value that passes the range check in Int.
  // "extra" is an unknown member and is skipped.
  ASSERT_TRUE(decodeRec(R"({"name":"n","count":-3,"small":4294967295,"flag":true,"ratio":0.5,)"
                        R"("f32":0.1,"note":"","at":"2026-01-02T03:04:05.5Z","tags":["a","b"],"extra":{"x":[1]}})",
                        r));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.count, -3);
  EXPECT_EQ(r.small, 4294967295u);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.ratio, 0.5);
  EXPECT_EQ(r.f32, 0.1f);
  ASSERT_TRUE(r.note.has_value());  // empty string is present, not null
  EXPECT_EQ(*r.note, "");
  EXPECT_EQ(FormatRFC3339Nano(r.at), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));

  // Missing members and nulls leave values; a null list clears it.
  Rec m;
  // Null keeps each scalar's default, but StringList clears "tags" on null.
  ASSERT_TRUE(decodeRec(R"({"name":null,"count":null,"note":null,"at":null,"tags":null})", m));
  EXPECT_EQ(m.name, "keep");
  EXPECT_EQ(m.count, 7);
  EXPECT_FALSE(m.note.has_value());
  EXPECT_TRUE(IsZero(m.at));
  EXPECT_TRUE(m.tags.empty());
  Rec n;
  // A whole-document null reads as an object with no members, so every default stays.
  ASSERT_TRUE(decodeRec("null", n));
  EXPECT_EQ(n.name, "keep");
}

TEST(Json, ReaderRejectsWrongTypes) {
  struct Case {
    const char* in;
    const char* err;
  };
  // 2.0 and 1e3 are whole numbers but still fail as fractions: the parser stores them as floating
  // point, so Int takes its kFraction branch, and the message prints them as 2 and 1000.
  // 9223372036854775808 parses as unsigned and fails the int64 range check. -1 for uint32 fails
  // the i >= 0 test.
  const Case cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field Rec.name of type string"},
      {R"({"name":["x"]})", "json: cannot unmarshal array into Go struct field Rec.name of type string"},
      {R"({"count":"5"})", "json: cannot unmarshal string into Go struct field Rec.count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Rec.count of type int64"},
      {R"({"count":2.0})", "json: cannot unmarshal number 2 into Go struct field Rec.count of type int64"},
      {R"({"count":1e3})", "json: cannot unmarshal number 1000 into Go struct field Rec.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Rec.count of type int64"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into Go struct field Rec.small of type uint32"},
      {R"({"small":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Rec.small of type uint32"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into Go struct field Rec.flag of type bool"},
      {R"({"ratio":"1"})", "json: cannot unmarshal string into Go struct field Rec.ratio of type float64"},
      {R"({"f32":1e39})", "json: cannot unmarshal number 1e+39 into Go struct field Rec.f32 of type float32"},
      {R"({"note":false})", "json: cannot unmarshal bool into Go struct field Rec.note of type *string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into Go struct field Rec.tags of type string"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into Go struct field Rec.tags of type []string"},
      {R"({"at":"yesterday"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"([1,2])", "json: cannot unmarshal array into Go value of type Rec"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Rec r;
    Status s = decodeRec(c.in, r);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().message(), c.err) << c.in;
  }
  // The first failure wins and later members are not read.
  Rec r;
  // "name" fails first, so "count" and "flag" are never read, and flag stays false although the
  // input says true.
  Status s = decodeRec(R"({"name":1,"count":"x","flag":true})", r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "json: cannot unmarshal number into Go struct field Rec.name of type string");
  EXPECT_FALSE(r.flag);
  EXPECT_FALSE(ParseJSON("{bad").has_value());
}

TEST(Json, DumpMatchesGoEncoding) {
  OrderedJson v;
  v["z"] = "<a href=\"x\">&</a>";
  v["ctl"] = std::string("\x01\b\f\n\r\t\x7f", 7);
  v["sep"] = "\u2028\u2029";
  v["bad"] = std::string(
      "a\xff"
      "b");
  v["uni"] = "Привет ☺";
  v["a"] = OrderedJson::array({1, -2, true, nullptr});
  EXPECT_EQ(DumpCompact(v), R"({"z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","ctl":"\u0001\b\f\n\r\t)"
                            "\x7f"
                            R"(","sep":"\u2028\u2029","bad":"a\ufffdb","uni":"Привет ☺","a":[1,-2,true,null]})");
  // Turning escapeHTML off leaves the HTML characters raw but not U+2028/U+2029, which stay
  // escaped either way.
  EXPECT_EQ(DumpCompact(v["z"], false), R"("<a href=\"x\">&</a>")");
  EXPECT_EQ(DumpCompact(v["sep"], false), R"("\u2028\u2029")");  // always escaped, as Go does

  struct Num {
    double d;
    const char* want;
  };
  // 1e-6 and 1e-7 mark the lower switch from plain to exponent form, and 1e21 the upper one. -0.0
  // keeps its sign. Float32Value gives 0.1f its shortest float32 form, 0.1, while a plain cast
  // prints all of the double's digits. NaN is written as null.
  const Num nums[] = {
      {45.9, "45.9"},
      {1000, "1000"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-2.5e300, "-2.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {static_cast<double>(Float32Value(0.1f)), "0.1"},
      {Float32Value(3.14f), "3.14"},
      {Float32Value(16777216.0f), "16777216"},
      {Float32Value(1e-7f), "1e-7"},
      {Float32Value(std::numeric_limits<float>::max()), "3.4028235e+38"},
      {static_cast<double>(0.1f), "0.10000000149011612"},  // a float32 not passed through Float32Value
      {std::nan(""), "null"},
  };
  for (const auto& n : nums) EXPECT_EQ(DumpCompact(OrderedJson(n.d)), n.want) << n.want;
  // The integer extremes print exactly, without passing through a double.
  EXPECT_EQ(DumpCompact(OrderedJson(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(DumpCompact(OrderedJson(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(Json, IndentAndOmitEmpty) {
  OrderedJson v = OrderedJson::object();
  // Only "a<b" and 3 survive SetOmitEmpty: "", 0, false, an empty optional and an empty vector are
  // all left out.
  SetOmitEmpty(v, "id", std::string("a<b"));
  SetOmitEmpty(v, "empty", std::string());
  SetOmitEmpty(v, "zero", 0);
  SetOmitEmpty(v, "off", false);
  SetOmitEmpty(v, "none", std::optional<int>());
  SetOmitEmpty(v, "list", std::vector<int>{});
  SetOmitEmpty(v, "n", 3);
  // SetOrNull writes null for an absent optional, but a present empty string is written as "".
  SetOrNull(v, "absent", std::optional<std::string>());
  SetOrNull(v, "present", std::optional<std::string>(""));
  v["obj"] = OrderedJson::object();
  v["arr"] = OrderedJson::array();
  v["nested"] = {{"k", OrderedJson::array({1, OrderedJson::object({{"x", 1.5}})})}};
  // Members appear in insertion order because OrderedJson keeps it. Each level adds one indent,
  // empty containers stay on one line as {} and [], and there is no final line feed.
  EXPECT_EQ(DumpIndent(v, "  "), R"({
  "id": "a\u003cb",
  "n": 3,
  "absent": null,
  "present": "",
  "obj": {},
  "arr": [],
  "nested": {
    "k": [
      1,
      {
        "x": 1.5
      }
    ]
  }
})");
  EXPECT_EQ(DumpCompact(v),
            R"({"id":"a\u003cb","n":3,"absent":null,"present":"","obj":{},"arr":[],"nested":{"k":[1,{"x":1.5}]}})");
  // A four-space indent with escapeHTML off, applied to a top-level array.
  EXPECT_EQ(DumpIndent(OrderedJson::array({1, 2}), "    ", false), "[\n    1,\n    2\n]");
}

// Outside input: nesting past the limit fails the decode cleanly (deeper
// than the stack would take used to crash the walks over the value), and
// the dump of the deepest accepted value needs no recursion.
TEST(Json, DepthLimitAndDeepDump) {
  // nest(levels, open, close) gives levels opens, then levels closes; nest(2, '[', ']') is "[[]]".
  auto nest = [](int levels, char open, char close) { return std::string(levels, open) + std::string(levels, close); };
  for (auto parse : {ParseJSON, ParseJSONLibraryText}) {
    for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
      // 50000 levels, either of bare arrays or of {"a": objects ending in 1, far past
      // kMaxJSONDepth.
      std::string deep = open == '[' ? nest(50000, '[', ']') : "";
      if (open == '{') {
        for (int i = 0; i < 50000; ++i) deep += "{\"a\":";
        deep += "1" + std::string(50000, '}');
      }
      auto r = parse(deep);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("exceeded max depth"), std::string::npos) << r.error().message();
    }
    // Exactly kMaxJSONDepth (256) levels parse and 257 fail, so the limit is inclusive.
    EXPECT_TRUE(parse(nest(kMaxJSONDepth, '[', ']')));
    EXPECT_FALSE(parse(nest(kMaxJSONDepth + 1, '[', ']')));
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse("[\"" + std::string(1000, '[') + "\"]"));
  }
  // One object plus 300 arrays makes 301 levels, over the limit, so ParseJSONObject fails on depth
  // before checking the document's kind.
  auto objected = ParseJSONObject("{\"a\":" + nest(300, '[', ']') + "}", "x");
  ASSERT_FALSE(objected);
  EXPECT_NE(objected.error().message().find("exceeded max depth"), std::string::npos);

  // A value built in code can be deeper than any parsed one.
  OrderedJson v = 1;
  // 100000 levels built in code, far deeper than any parser accepts, must still dump to 100000
  // opens, the 1, and 100000 closes.
  for (int i = 0; i < 100000; ++i) v = OrderedJson::array({std::move(v)});
  std::string compact = DumpCompact(v);
  EXPECT_EQ(compact, std::string(100000, '[') + "1" + std::string(100000, ']'));
  EXPECT_EQ(DumpIndent(OrderedJson::parse(R"({"a":[1,{"b":{}}],"c":[]})"), "  "),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": {}\n    }\n  ],\n  \"c\": []\n}");
}

// Ill-formed UTF-8 and unpaired surrogates inside strings read as U+FFFD,
// as Go's decoder reads them; the document stands.
TEST(Json, IllFormedTextInStringsBecomesReplacementCharacter) {
  // The UTF-8 bytes of U+FFFD. Each case sits in an object followed by "n":1, which proves that
  // parsing carries on past the repaired string.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\"a\xFF"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xE2\x82\"", fffd + fffd},                       // truncated sequence: one per byte
      {"\"\xC0\xAF\"", fffd + fffd},                       // overlong
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},            // encoded surrogate
      {"\"x\\ud800y\"", "x" + fffd + "y"},                 // lone high surrogate escape
      {"\"\\udc00\"", fffd},                               // lone low surrogate escape
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},          // a pair stays
      {"\"\\\\ud800\"", "\\ud800"},                        // an escaped backslash, not an escape
      {"\"\xF0\x9F\x98\x80 ok\"", "\xF0\x9F\x98\x80 ok"},  // valid text untouched
  };
  for (const auto& c : cases) {
    for (auto parse : {ParseJSON, ParseJSONLibraryText}) {
      auto r = parse("{\"k\":" + c.in + ",\"n\":1}");
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ((*r)["k"].get<std::string>(), c.want) << c.in;
      EXPECT_EQ((*r)["n"], 1);
    }
  }
  // Outside strings a stray byte is still a syntax error.
  EXPECT_FALSE(ParseJSON("{\"k\":1}\xFF"));
  // Keys are strings too.
  auto key = ParseJSON("{\"\xFFk\":1}");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->contains(fffd + "k"));
}

TEST(Json, ParseErrorsQuoteLittleOfTheInput) {
  // A raw 0x01 inside a 200000-byte string is a syntax error. The message must stay under 700
  // bytes and carry the "...[cut, " marker, since quoted input is capped at kMaxQuotedText.
  std::string junk = "[\"ok\", \"" + std::string(200000, 'e') + "\x01\"]";
  auto r = ParseJSON(junk);
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().message().size(), 700u);
  EXPECT_NE(r.error().message().find("...[cut, "), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace tq
