// The reader's faults are what the controller shows for a bad manifest, so each text and
// position is checked byte for byte.
#include "base/json.h"

#include <gtest/gtest.h>

#include <array>

#include "release/manifest.h"

namespace vorle {
namespace {

// Fixed value for parse_manifest's third argument, so every run gets the same results.
constexpr std::uint64_t NOW = 1800000000;

// One failing manifest body and the whole message it must give; name labels the case in failure
// output.
struct Case {
  const char* name;
  std::string body;
  std::string message;
};

// Every case must fail, and the message is compared whole, position included.
void expect_messages(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is an empty string for every case here.
    auto parsed = parse_manifest(c.body, "", NOW);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(JsonReader, SyntaxFaultsGiveTheirTextAndPosition) {
  expect_messages({
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"key without colon at end", R"({"sequence")", "EOF while parsing an object at line 1 column 11"},
      {"colon at end", R"({"sequence":)", "EOF while parsing a value at line 1 column 12"},
      {"open list", R"({"retires":["a")", "EOF while parsing a list at line 1 column 15"},
      {"open string", R"({"platform":"ab)", "EOF while parsing a string at line 1 column 15"},
      {"no value", R"({"sequence":x})", "expected value at line 1 column 13"},
      {"no colon", R"({"sequence" 1})", "expected `:` at line 1 column 13"},
      {"no comma in object", R"({"sequence":1 "size":2})", "expected `,` or `}` at line 1 column 15"},
      {"no comma in list", R"({"retires":["a" "b"]})", "expected `,` or `]` at line 1 column 17"},
      {"number as key", "{1:2}", "key must be a string at line 1 column 2"},
      {"comma before brace", R"({"sequence":1,})", "trailing comma at line 1 column 15"},
      {"comma before bracket", R"({"retires":["a",]})", "trailing comma at line 1 column 17"},
      {"unknown escape", R"({"platform":"\x"})", "invalid escape at line 1 column 15"},
      {"leading zero", R"({"sequence":01})", "invalid number at line 1 column 14"},
      {"point without digits", R"({"sequence":1.})", "invalid number at line 1 column 15"},
      {"point without digits after the largest integer", R"({"sequence":18446744073709551615.})",
       "invalid number at line 1 column 34"},
      {"point without digits after a longer integer", R"({"sequence":184467440737095516150.})",
       "invalid number at line 1 column 35"},
      {"point without digits at the end", R"({"sequence":184467440737095516150.)",
       "EOF while parsing a value at line 1 column 34"},
      {"point without digits in a skipped value", R"({"x":184467440737095516150.})",
       "invalid number at line 1 column 28"},
      {"raw control character", "{\"platform\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"raw line feed in a string", "{\"platform\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"huge exponent", R"({"sequence":1e999})", "number out of range at line 1 column 17"},
      {"invalid UTF-8", "{\"platform\":\"\xff\"}", "invalid unicode code point at line 1 column 15"},
      {"overlong UTF-8", "{\"platform\":\"\xc0\xaf\"}", "invalid unicode code point at line 1 column 16"},
      {"lone trailing surrogate", R"({"platform":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {"lone leading surrogate", R"({"platform":"\ud800x"})", "unexpected end of hex escape at line 1 column 20"},
      {"misspelt literal", R"({"sequence":tru})", "expected ident at line 1 column 16"},
  });
}

// For a scalar the column is that of the value's last byte, as `5` at 13 in {"platform":5}; for a
// map or sequence it stops before the opening bracket, as {"platform":{}} at 12 and "  [1,2]" at
// 2.
TEST(JsonReader, TypeFaultsNameWhatWasFound) {
  expect_messages({
      {"integer document", "5", "invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
      {"string document", R"("x")", "invalid type: string \"x\", expected struct Manifest at line 1 column 3"},
      {"null document", "null", "invalid type: null, expected struct Manifest at line 1 column 4"},
      // The array form of the record is not accepted.
      {"array document", "  [1,2]", "invalid type: sequence, expected struct Manifest at line 1 column 2"},
      {"integer for text", R"({"platform":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"boolean for text", R"({"channel":true})", "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {"object for text", R"({"platform":{}})", "invalid type: map, expected a string at line 1 column 12"},
      {"list for text", R"({"platform":[]})", "invalid type: sequence, expected a string at line 1 column 12"},
      {"negative number", R"({"sequence":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {"fraction", R"({"sequence":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
      {"exponent", R"({"sequence":1e3})", "invalid type: floating point `1000`, expected u64 at line 1 column 15"},
      {"negative zero", R"({"sequence":-0})", "invalid type: floating point `-0`, expected u64 at line 1 column 14"},
      {"past 64 bits", R"({"sequence":18446744073709551616})",
       "invalid type: floating point `18446744073709552000`, expected u64 at line 1 column 32"},
      {"exact tie between two short texts", R"({"size":987643210987654.25})",
       "invalid type: floating point `987643210987654.3`, expected u64 at line 1 column 26"},
      {"string for number", R"({"sequence":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 15"},
      {"quoted escapes", R"({"sequence":"a\u0301\t\"é\u0000"})",
       R"(invalid type: string "a\u{301}\t\"é\0", expected u64 at line 1 column 33)"},
      {"null for number", R"({"sequence":null})", "invalid type: null, expected u64 at line 1 column 16"},
      {"null for list", R"({"retires":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {"number in list", R"({"retires":[1]})", "invalid type: integer `1`, expected a string at line 1 column 13"},
  });
}

// A missing field is reported at the closing brace, as "{}" at column 2; a repeated one at the
// repeated key's closing quote: in {"channel":"","channel":""} the second key ends at byte 23,
// before its value is read.
TEST(JsonReader, RecordFaultsPointAtTheClosingBraceOrTheKey) {
  expect_messages({
      {"empty object", "{}", "missing field `sequence` at line 1 column 2"},
      {"first missing field in declaration order",
       R"({"sequence":1,"platform":"p","size":2,"sha256":"s","publisher":"k"})",
       "missing field `signature` at line 1 column 67"},
      {"over several lines", "{\n  \"sequence\": 1,\n  \"x\": [1, {\"y\": null}]\n}",
       "missing field `platform` at line 4 column 1"},
      {"field names are case-sensitive", R"({"Sequence":1})", "missing field `sequence` at line 1 column 14"},
      {"repeated optional field", R"({"channel":"","channel":""})", "duplicate field `channel` at line 1 column 23"},
      {"repeated list field", R"({"retires":[],"size":1,"retires":[]})",
       "duplicate field `retires` at line 1 column 32"},
  });
}

TEST(JsonReader, ReadsValuesAtTheirLimits) {
  // zero starts at 1 so that reading the 0 is seen to overwrite it.
  std::uint64_t max = 0, zero = 1;
  std::string text;
  // One reader takes several whitespace-separated values in turn: the largest u64, zero, a string
  // holding every short escape and a surrogate pair, null, then a string.
  json::Reader values(R"(18446744073709551615 0 "\u00e9\ud83d\ude00\/\b\f\n\r\t" null "x")");
  EXPECT_TRUE(values.read_u64(max));
  EXPECT_TRUE(values.read_u64(zero));
  EXPECT_TRUE(values.read_string(text));
  // take_null consumes the null and returns false at the string without putting the reader into a
  // failed state, as the next check shows.
  EXPECT_TRUE(values.take_null());
  EXPECT_FALSE(values.take_null());
  EXPECT_FALSE(values.failed());
  EXPECT_EQ(max, 18446744073709551615u);
  EXPECT_EQ(zero, 0u);
  // The surrogate pair is joined into one four-byte UTF-8 sequence and the escaped slash becomes a
  // plain slash.
  EXPECT_EQ(text, "\xc3\xa9\xf0\x9f\x98\x80/\b\f\n\r\t");
}

TEST(JsonReader, SkipsUnknownMembersOfAnyShape) {
  // Only "wanted" is a known field; every other member must be skipped whatever its shape.
  constexpr std::array<json::Field, 1> fields = {{{"wanted"}}};
  // 2000 levels of nesting in one skipped value.
  std::string deep = std::string(2000, '[') + std::string(2000, ']');
  // Member "c" holds a quote and a brace inside a string, so a skip that did not follow string
  // syntax would end the record early.
  std::string body = R"({"a":null,"b":[1,-2.5e-3,{"c":{"d":[true,false]}}],"c":"\"}","wanted":7,"e":)" + deep + "}";
  json::Reader in(body);
  json::Record record(in, "struct Test", fields);
  std::uint64_t wanted = 0;
  // next() gives a known field's index, or a negative number once the record ends, skipping the
  // unknown members between.
  for (int field = record.next(); field >= 0; field = record.next()) in.read_u64(wanted);
  // finish() succeeds only once the whole body has been read without fault; on failure the error
  // text is printed.
  EXPECT_TRUE(in.finish()) << in.error();
  EXPECT_EQ(wanted, 7u);

}

// A skipped string may hold any escape the grammar allows, unpaired surrogates included,
// but not a malformed escape, a raw control character or bytes that are not UTF-8.
TEST(JsonReader, SkippedStringsFollowTheGrammarNotTheSurrogateRules) {
  constexpr std::array<json::Field, 1> fields = {{{"wanted"}}};
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: read
  };
  // The three accepted cases pass wherever the string stands: a skipped value, a list item or a
  // skipped key.
  const Case cases[] = {
      {"lone leading surrogate", R"({"x":"\ud800","wanted":1})", ""},
      {"surrogates in the wrong order", R"({"x":["\udc00\ud800x"],"wanted":1})", ""},
      {"surrogate in a skipped key", R"({"x":{"\udc00":"\ud800"},"wanted":1})", ""},
      {"malformed escape after a leading surrogate", R"({"x":"\ud83d\de00","wanted":1})",
       "invalid escape at line 1 column 14"},
      {"short hex escape", R"({"x":"\u12"})", "invalid escape at line 1 column 11"},
      {"raw control character", "{\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"invalid UTF-8", "{\"x\":\"\xff\",\"wanted\":1}", "invalid unicode code point at line 1 column 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Reader in(c.body);
    json::Record record(in, "struct Test", fields);
    std::uint64_t wanted = 0;
    for (int field = record.next(); field >= 0; field = record.next()) in.read_u64(wanted);
    // finish() succeeds exactly when no error is expected, and a successful read leaves the error
    // text empty.
    EXPECT_EQ(in.finish(), c.error.empty());
    EXPECT_EQ(in.error(), c.error);
  }
}

TEST(JsonReader, UnclosedDeepNestingFailsWithoutExhaustingTheStack) {
  // 100000 open brackets and no closing ones after five bytes of object start.
  std::string body = "{\"x\":" + std::string(100000, '[');
  json::Reader in(body);
  // Skipping reaches the end of the body and fails with an EOF error instead of overflowing the
  // stack on the depth.
  EXPECT_FALSE(in.skip_value());
  // The column is the five bytes of {"x": plus the 100000 brackets.
  EXPECT_EQ(in.error(), "EOF while parsing a list at line 1 column 100005");
}

}  // namespace
}  // namespace vorle
