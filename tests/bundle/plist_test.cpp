/*
 * Exercises the property-list reader through parse and parse_in_place, which read either the
 * binary bplist00 form or XML into a Value, and write_binary_plist, whose output is fed back to
 * the reader. Binary documents are made either by the writer or by hand through Layout and
 * assemble, so one trailer field, offset or marker can be made wrong at a time. XML cases cover
 * values, refusals, a bound on what the XML reader holds at once, and in-place decoding that must
 * give what read-only decoding gives. The last test checks how read_record reports duplicate and
 * missing fields.
 */
#include "bundle/plist.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "bundle/archive_writer.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace vorle::plist {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// True only when parse yields a value; the error text is dropped, so this is for cases where only
// acceptance matters.
bool readable(const std::string& doc) { return parse(doc).has_value(); }

// The same document written by an independent writer in both forms.
TEST(PlistParse, BinaryAndXmlFormsOfOneDocumentReadTheSame) {
  // Both fixtures are read from the source tree, not from the build.
  std::string xml_doc = test::read_file(test::source_path("tests/bundle/fixtures/values.xml"));
  std::string binary_doc = test::read_file(test::source_path("tests/bundle/fixtures/values.bplist"));
  auto xml = parse(xml_doc);
  auto binary = parse(binary_doc);
  ASSERT_TRUE(xml.has_value()) << xml.error();
  ASSERT_TRUE(binary.has_value()) << binary.error();
  // The two forms must give equal values first; the spot checks below then read the binary one.
  EXPECT_TRUE(xml.value() == binary.value());

  const Value& v = binary.value();
  ASSERT_EQ(v.kind(), Kind::dict);
  EXPECT_EQ(v.find("ascii")->bytes(), "Contents/Info.plist");
  EXPECT_EQ(v.find("unicode")->bytes(), "\u00dcn\u00efc\u00f8d\u00e9 \U0001F600");
  // umax is 2^64-1, which has no int64 form: integer_bits gives the raw 64 bits and is_negative
  // says whether they are read as signed, so umax is not negative while min and minus are.
  EXPECT_EQ(v.find("umax")->integer_bits(), U64_MAX);
  EXPECT_FALSE(v.find("umax")->is_negative());
  EXPECT_EQ(v.find("max")->integer_bits(), std::uint64_t{INT64_MAX});
  EXPECT_TRUE(v.find("min")->is_negative());
  EXPECT_TRUE(v.find("minus")->is_negative());
  EXPECT_EQ(v.find("real")->as_real(), 1.5);
  EXPECT_EQ(v.find("data")->bytes(), std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13", 20));
  EXPECT_EQ(v.find("empty")->bytes(), "");
  // Dates come back as seconds counted from 2001-01-01T00:00:00Z, as the XML case reading
  // 2001-01-01T00:01:00Z as 60 shows.
  EXPECT_EQ(v.find("date")->as_real(), 725857445.0);
  EXPECT_EQ(v.find("list")->items().size(), 16u);
  EXPECT_EQ(v.find("nested")->find("a")->items()[0].find("b")->bytes(), "c");
}

TEST(PlistParse, BinaryDataAndAsciiStringsAreViewsIntoTheDocument) {
  std::string doc = write_binary_plist(Value::dict({{"d", Value::data(Bytes::own("payload bytes"))}}));
  auto v = parse(doc);
  ASSERT_TRUE(v.has_value()) << v.error();
  std::string_view data = v.value().find("d")->bytes();
  EXPECT_EQ(data, "payload bytes");
  // The view lies inside doc's own buffer, so the value is only usable while doc lives unchanged.
  EXPECT_GE(data.data(), doc.data());
  EXPECT_LE(data.data() + data.size(), doc.data() + doc.size());
}

TEST(PlistWriter, WhatItWritesReadsBackUnchanged) {
  // At 70000 bytes this string's length, and the offsets of objects written after it, no longer
  // fit in two bytes.
  std::string long_text(70000, 'x');
  // Integers sit on width boundaries: 255 is the largest one-byte value, 65536 the first past two
  // bytes, 2^32 the first past four, and 2^63 up to 2^64-1 fit only as unsigned. Data of 14 bytes
  // keeps its length in the marker's low nibble while 15 needs a separate length integer, 300
  // array items pass one byte of count, and the last member has an empty key.
  Value value = Value::dict({
      {"zero", Value::unsigned_integer(0)},
      {"u8", Value::unsigned_integer(255)},
      {"u16", Value::unsigned_integer(65536)},
      {"u32", Value::unsigned_integer(std::uint64_t{1} << 32)},
      {"i64 max", Value::unsigned_integer(INT64_MAX)},
      {"above i64", Value::unsigned_integer(std::uint64_t{1} << 63)},
      {"u64 max", Value::unsigned_integer(U64_MAX)},
      {"minus one", Value::signed_integer(-1)},
      {"i64 min", Value::signed_integer(INT64_MIN)},
      {"real", Value::real(-0.25)},
      {"date", Value::date(1e9)},
      {"true", Value::boolean(true)},
      {"false", Value::boolean(false)},
      {"ascii", Value::string("plain")},
      {"bmp and astral", Value::string("\u00e9\u4e2d\U0001F600")},
      {"long", Value::string(long_text)},
      {"data 14", Value::data(Bytes::own(std::string(14, 'd')))},
      {"data 15", Value::data(Bytes::own(std::string(15, 'd')))},
      {"empty data", Value::data(Bytes::own(""))},
      {"array", Value::array(std::vector<Value>(300, Value::boolean(true)))},
      {"empty dict", Value::dict()},
      {"", Value::array({Value::array({Value::dict({{"deep", Value::string("")}})})})},
  });
  std::string doc = write_binary_plist(value);
  auto back = parse(doc);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Every boundary above must come back as an equal value after one write and one read.
  EXPECT_TRUE(back.value() == value);
}

TEST(PlistParse, RepeatedKeysAreKeptAndFindSeesNoSingleValue) {
  std::string xml = "<plist><dict><key>k</key><integer>1</integer><key>k</key><integer>2</integer>"
                    "<key>other</key><true/></dict></plist>";
  std::string binary = write_binary_plist(
      Value::dict({{"k", Value::unsigned_integer(1)}, {"k", Value::unsigned_integer(2)}, {"other", Value::boolean(true)}}));
  for (const std::string& doc : {xml, binary}) {
    auto v = parse(doc);
    ASSERT_TRUE(v.has_value()) << v.error();
    // Both k members are kept, so the dictionary still has three members in written order.
    ASSERT_EQ(v.value().member_count(), 3u);
    EXPECT_EQ(v.value().key(0), "k");
    EXPECT_EQ(v.value().key(1), "k");
    // With k present twice, find gives nullptr rather than either match, while other finds on the
    // same dictionary still work.
    EXPECT_EQ(v.value().find("k"), nullptr);
    EXPECT_NE(v.value().find("other"), nullptr);
  }
}

// A hand-laid binary document: header, the given objects, an offset table and a trailer
// whose fields a case may override.
struct Layout {
  // Encoded objects in order; object i is written at the offset stored as table entry i unless
  // offsets overrides it.
  std::vector<std::string> objects;
  // Index of the top object, written to the trailer as is.
  std::uint64_t top = 0;
  // Bytes per object reference, written to the trailer only; the hand-written objects must use the
  // same width themselves.
  unsigned ref_size = 1;
  // Bytes per offset-table entry, also passed to be() for each entry, so 0 writes an empty table.
  unsigned offset_size = 1;
  // When set, these replace the object count and table offset in the trailer; when unset, the true
  // values go there.
  std::optional<std::uint64_t> count, table;
  std::vector<std::uint64_t> offsets;  // instead of the real ones when given
};

// Writes the low `width` bytes of n, most significant first: be(0x012C, 2) gives 01 2C, be(0x012C,
// 1) keeps only 2C, and width 0 gives an empty string.
std::string be(std::uint64_t n, unsigned width) {
  std::string out;
  for (unsigned i = width; i-- > 0;) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

// Lays out the header, the objects, the offset table and a 32-byte trailer of six zero bytes, the
// two widths, then count, top and table offset at eight bytes each. For the hand-laid document
// below the objects land at 8, 12, 13, 16, 19 and 21, the table at 23, and the file is 23 + 6 + 32
// = 61 bytes.
std::string assemble(const Layout& layout) {
  std::string doc = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const std::string& object : layout.objects) {
    offsets.push_back(doc.size());
    doc += object;
  }
  // Overriding offsets changes only what the table says; the objects stay where they were written
  // and the table still starts right after them.
  if (!layout.offsets.empty()) offsets = layout.offsets;
  std::uint64_t table = doc.size();
  for (std::uint64_t offset : offsets) doc += be(offset, layout.offset_size);
  doc += std::string(6, '\0');
  doc += static_cast<char>(layout.offset_size);
  doc += static_cast<char>(layout.ref_size);
  doc += be(layout.count.value_or(offsets.size()), 8);
  doc += be(layout.top, 8);
  doc += be(layout.table.value_or(table), 8);
  return doc;
}

// Each int keeps only its low eight bits, so 0xA3 becomes the byte A3 even where char is signed.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

TEST(PlistParse, HandLaidBinaryDocumentIsRead) {
  // [true, "ab", {"k": 1}]
  std::string doc = assemble({.objects = {bytes({0xA3, 1, 2, 3}), bytes({0x09}), "\x52" "ab",
                                          bytes({0xD1, 4, 5}), "\x51k", bytes({0x10, 1})}});
  // A3 is an array of three references (objects 1, 2, 3), 09 is true, 52 an ASCII string of two
  // bytes, D1 a one-pair dictionary whose key reference 4 precedes value reference 5, 51 a
  // one-byte string and 10 a one-byte integer; "\x52" "ab" is split because \x52ab would be read
  // as one hex escape.
  auto v = parse(doc);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_TRUE(v.value() == Value::array({Value::boolean(true), Value::string("ab"),
                                         Value::dict({{"k", Value::unsigned_integer(1)}})}));
}

TEST(PlistParse, MalformedBinaryIsRefused) {
  // Most cases start from a one-object document holding true (09) and break one thing. A low
  // nibble of F means the length follows as its own integer object, whose marker 1n gives 2^n
  // bytes, so 0x13 announces eight bytes, while 0x22 puts a real where that integer must stand.
  struct Case {
    const char* name;
    std::string doc;
  } cases[] = {
      {"shorter than a trailer", "bplist00\x09"},
      {"offset width 0", assemble({.objects = {bytes({0x09})}, .offset_size = 0})},
      {"reference width 9", assemble({.objects = {bytes({0x09})}, .ref_size = 9})},
      {"offset table inside the header", assemble({.objects = {bytes({0x09})}, .table = 4})},
      {"offset table past the trailer", assemble({.objects = {bytes({0x09})}, .table = 1000})},
      {"no objects", assemble({.objects = {bytes({0x09})}, .count = 0})},
      {"more objects than the table holds", assemble({.objects = {bytes({0x09})}, .count = 2})},
      {"object count that overflows", assemble({.objects = {bytes({0x09})}, .count = U64_MAX / 2 + 2})},
      {"top object out of range", assemble({.objects = {bytes({0x09})}, .top = 1})},
      {"offset into the header", assemble({.objects = {bytes({0x09})}, .offsets = {3}})},
      {"offset into the offset table", assemble({.objects = {bytes({0x09})}, .offsets = {9}})},
      {"offset far past the end", assemble({.objects = {bytes({0x09})}, .offset_size = 8, .offsets = {U64_MAX}})},
      {"reference out of range", assemble({.objects = {bytes({0xA1, 5}), bytes({0x09})}})},
      {"data longer than the file", assemble({.objects = {bytes({0x4F, 0x10, 0xFF, 1, 2})}})},
      {"data length near 2^64", assemble({.objects = {bytes({0x4F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}})},
      {"length marker that is no integer", assemble({.objects = {bytes({0x4F, 0x22, 0, 0, 0, 1})}})},
      {"UTF-16 length that overflows", assemble({.objects = {bytes({0x6F, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 1, 0, 0x41})}})},
      {"array count that overflows", assemble({.objects = {bytes({0xAF, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 0}), bytes({0x09})}})},
      {"dictionary count that overflows", assemble({.objects = {bytes({0xDF, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 1}), bytes({0x09})}})},
      {"truncated integer", assemble({.objects = {bytes({0x13, 1, 2})}})},
      {"integer of 32 bytes", assemble({.objects = {bytes({0x15, 1})}})},
      {"16-byte integer above 2^64", assemble({.objects = {bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})}})},
      {"real of 2 bytes", assemble({.objects = {bytes({0x21, 0, 0})}})},
      {"array that holds itself", assemble({.objects = {bytes({0xA1, 0})}})},
      {"cycle through a dictionary", assemble({.objects = {bytes({0xA1, 1}), bytes({0xD1, 2, 0}), "\x51k"}})},
      {"lone high surrogate", assemble({.objects = {bytes({0x61, 0xD8, 0x00})}})},
      {"lone low surrogate", assemble({.objects = {bytes({0x62, 0x00, 0x41, 0xDC, 0x00})}})},
      {"high surrogate before a letter", assemble({.objects = {bytes({0x62, 0xD8, 0x00, 0x00, 0x41})}})},
      {"dictionary key that is no string", assemble({.objects = {bytes({0xD1, 1, 1}), bytes({0x10, 1})}})},
      {"null", assemble({.objects = {bytes({0x00})}})},
      {"fill byte", assemble({.objects = {bytes({0x0F})}})},
      {"uid", assemble({.objects = {bytes({0x80, 1})}})},
      {"set", assemble({.objects = {bytes({0xC1, 1}), bytes({0x09})}})},
      {"other version", "bplist01" + assemble({.objects = {bytes({0x09})}}).substr(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.doc);
    // ASSERT ends the test at the first accepted case, so error() is only read from a refusal.
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().starts_with("invalid property list: ")) << v.error();
  }
}

TEST(PlistParse, EveryTruncationOfABinaryDocumentIsRefused) {
  std::string doc = write_binary_plist(Value::dict(
      {{"entries", Value::array({Value::dict({{"path", Value::string("Contents/\u00e9")},
                                              {"data", Value::data(Bytes::own("abc"))},
                                              {"executable", Value::boolean(true)}})})}}));
  ASSERT_TRUE(parse(doc).has_value());
  // Every prefix from empty to one byte short is tried, so each trailer, table and object boundary
  // is cut somewhere.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(readable(doc.substr(0, n)));
  }
}

// n arrays, each holding the next; the innermost is empty.
Value nested_arrays(std::size_t n) {
  Value v = Value::array();
  // Starting at i = 1 keeps the count at n: n = 3 gives [[[]]], and n = 0 also gives a single
  // empty array.
  for (std::size_t i = 1; i < n; ++i) v = Value::array({std::move(v)});
  return v;
}

// n opening array tags, then n closing ones, inside plist: n = 2 gives
// <plist><array><array></array></array></plist>.
std::string nested_xml(std::size_t n) {
  std::string doc = "<plist>";
  for (std::size_t i = 0; i < n; ++i) doc += "<array>";
  for (std::size_t i = 0; i < n; ++i) doc += "</array>";
  return doc + "</plist>";
}

TEST(PlistParse, NestingIsBoundedInBothForms) {
  // DEPTH_LIMIT counts the arrays themselves, so exactly that many nested arrays are read and one
  // more is refused, in the binary form as in XML.
  EXPECT_TRUE(readable(write_binary_plist(nested_arrays(DEPTH_LIMIT))));
  EXPECT_TRUE(readable(nested_xml(DEPTH_LIMIT)));
  EXPECT_FALSE(readable(write_binary_plist(nested_arrays(DEPTH_LIMIT + 1))));
  EXPECT_FALSE(readable(nested_xml(DEPTH_LIMIT + 1)));
  // Far deeper than any stack would allow if it were followed.
  EXPECT_FALSE(readable(nested_xml(100000)));
}

TEST(PlistParse, SharedObjectsCannotMultiplyIntoAHugeValue) {
  // Object i is an array holding object i+1 twice: 2^60 values if expanded.
  Layout layout;
  // Object i refers twice to object i+1; one-byte references suffice since the largest index is
  // 60, and the 61st object is true.
  for (int i = 0; i < 60; ++i) layout.objects.push_back(bytes({0xA2, i + 1, i + 1}));
  layout.objects.push_back(bytes({0x09}));
  std::string doc = assemble(layout);
  auto v = parse(doc);
  ASSERT_FALSE(v.has_value());
  // The exact message pins which check refuses it: no object refers back to an earlier one, so it
  // is the count of values that does.
  EXPECT_EQ(v.error(), "invalid property list: too many values");
}

// A UTF-16 string of `units` copies of `unit`, referenced `references` times by the top
// array: a small document that would decode to references * units * (UTF-8 bytes) of text.
std::string shared_utf16(std::size_t units, std::uint16_t unit, std::size_t references) {
  // AF 12 is an array whose count follows as a four-byte integer; each of its one-byte references
  // is 01, the string object.
  std::string array = bytes({0xAF, 0x12}) + be(references, 4) + std::string(references, '\x01');
  // 6F 12 is a UTF-16 string whose unit count follows in four bytes; the units come after it,
  // big-endian, two bytes each.
  std::string text = bytes({0x6F, 0x12}) + be(units, 4);
  for (std::size_t i = 0; i < units; ++i) text += be(unit, 2);
  return assemble({.objects = {array, text}, .offset_size = 4});
}

// However large the document, and however often it shares a string, the text it decodes
// to stays within a few MiB.
TEST(PlistParse, SharedStringsCannotMultiplyIntoHugeText) {
  struct Case {
    const char* name;
    std::string doc;
    bool readable;
  } cases[] = {
      {"a hundred thousand units, thirty references", shared_utf16(100000, 0x4E00, 30), false},
      {"a thousand units, two thousand references", shared_utf16(1000, 0x00E9, 2000), false},
      {"a million units once, three bytes each", shared_utf16(1000000, 0x4E00, 1), false},
      {"six hundred thousand units once, three bytes each", shared_utf16(600000, 0x4E00, 1), true},
      {"a thousand units, a hundred references", shared_utf16(1000, 0x4E00, 100), true},
  };
  // U+4E00 takes three UTF-8 bytes and U+00E9 two, so the cases decode to 9,000,000, 4,000,000 and
  // 3,000,000 bytes, all refused, and to 1,800,000 and 300,000, both read; the limit lies between
  // 1.8 and 3 million bytes, counted over every reference to a shared string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.doc);
    ASSERT_EQ(v.has_value(), c.readable) << (v.has_value() ? "" : v.error());
    if (!c.readable) {
      EXPECT_EQ(v.error(), "invalid property list: too much text");
    }
  }
}

TEST(PlistParse, XmlValuesAreRead) {
  struct Case {
    const char* name;
    std::string body;
    Value expected;
  } cases[] = {
      {"escapes and character references", "<string>&lt;&amp;&gt;&quot;&apos;&#x41;&#66;</string>", Value::string("<&>\"'AB")},
      {"CDATA", "<string><![CDATA[<b>]]></string>", Value::string("<b>")},
      {"white space kept in strings", "<string> a\n</string>", Value::string(" a\n")},
      {"comment between values", "<array><!-- c --><true/></array>", Value::array({Value::boolean(true)})},
      {"base64 over lines", "<data>\n\tYWJj\n\tZA==\n</data>", Value::data(Bytes::own("abcd"))},
      {"base64 with one pad", "<data>YWI=</data>", Value::data(Bytes::own("ab"))},
      {"empty data", "<data></data>", Value::data(Bytes::own(""))},
      {"largest integer", "<integer>18446744073709551615</integer>", Value::unsigned_integer(U64_MAX)},
      {"smallest integer", "<integer>-9223372036854775808</integer>", Value::signed_integer(INT64_MIN)},
      {"integer with spaces", "<integer> 7\n</integer>", Value::unsigned_integer(7)},
      {"minus zero", "<integer>-0</integer>", Value::unsigned_integer(0)},
      {"real", "<real>2.5e3</real>", Value::real(2500)},
      {"date", "<date>2001-01-01T00:01:00Z</date>", Value::date(60)},
      {"empty string", "<string/>", Value::string("")},
      {"empty dict", "<dict/>", Value::dict()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body is wrapped in a prolog and a versioned plist element; the bare dictionary after
    // the loop shows neither is required.
    std::string doc = "<?xml version=\"1.0\"?><plist version=\"1.0\">" + c.body + "</plist>";
    auto v = parse(doc);
    ASSERT_TRUE(v.has_value()) << v.error();
    // Equality here means "-0" must read as the unsigned zero and the date text as 60 seconds.
    EXPECT_TRUE(v.value() == c.expected);
  }
  auto bare = parse("<dict><key>a</key><false/></dict>");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_TRUE(bare.value() == Value::dict({{"a", Value::boolean(false)}}));
}

// Reals are read by the grammar and rounding of the C++ library's general form, which this
// (Linux) library offers directly: the two must agree on every text, refusals included.
TEST(PlistParse, XmlRealsReadAsTheGeneralFloatingPointForm) {
  std::vector<std::string> texts = {
      "0", "-0", "0.1", ".5", "5.", "1e5", "1E5", "1e+5", "1e-5", "00012", "2.5e3", "-0.25",
      "1.7976931348623157e308", "1.7976931348623159e308", "1e400", "-1e400", "1e-400",
      "4.9e-324", "2e-324", "2.5e-324", "2.4703282292062328e-324", "1e-320", "0e-999",
      "0e999", "2.2250738585072011e-308", "9007199254740993", "0.30000000000000004",
      "123456789012345678901234567890e-30", "1." + std::string(800, '0') + "1",
      "inf", "-inf", "INF", "infinity", "Infinity", "infinit", "nan", "-nan", "NaN", "nan()",
      "nan(x_1)", "nan(x", "nan(-)", "+1", "1e", "1e+", "e5", ".", "-", "", "0x10", "1.2.3",
      "1e5.0", "--1", "1 2", "1,5", "١"};
  // A fixed seed makes the 500 extra texts the same on every run.
  std::uint64_t seed = 42;
  for (int i = 0; i < 500; ++i) {
    // A 64-bit linear congruential step whose state is used directly as the bits of a double.
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    double d;
    std::uint64_t bits = seed;
    std::memcpy(&d, &bits, sizeof d);
    // Only finite patterns are kept; to_chars then writes the shortest text that reads back to the
    // same double.
    if (!std::isfinite(d)) continue;
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
    texts.emplace_back(buffer, end);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    double expected = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), expected);
    // The whole text must be consumed: "1e" stops after the 1 and "1 2" at the space, so both
    // count as refusals, and out-of-range texts such as 1e400 set an error and must be refused
    // too.
    bool valid = !text.empty() && err == std::errc() && end == text.data() + text.size();
    std::string doc = "<plist><real>" + text + "</real></plist>";
    auto v = parse(doc);
    ASSERT_EQ(v.has_value(), valid);
    if (!valid) continue;
    double got = v.value().as_real();
    // NaN payloads may differ between readers, so only NaN-ness and the sign are compared.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got));
      EXPECT_EQ(std::signbit(got), std::signbit(expected));
    } else {
      // Bytes are compared so that -0 and 0, equal under ==, still have to match exactly.
      EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " != " << expected;
    }
  }
}

TEST(PlistParse, MalformedOrUnsafeXmlIsRefused) {
  // A DOCTYPE naming only an external DTD; it is accepted when just the predefined entities
  // appear, as the last check shows, while any internal subset, even an empty one, is refused.
  const std::string doctype =
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
  struct Case {
    const char* name;
    std::string doc;
  } cases[] = {
      {"internal entity", "<!DOCTYPE plist [<!ENTITY a \"x\">]><plist><string>&a;</string></plist>"},
      {"empty internal subset", "<!DOCTYPE plist []><plist><true/></plist>"},
      {"external entity", "<!DOCTYPE plist [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><plist><string>&e;</string></plist>"},
      {"entity expansion bomb",
       "<!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><plist><string>&c;</string></plist>"},
      {"undeclared entity after an external DOCTYPE", doctype + "<plist><string>&x;</string></plist>"},
      {"undeclared entity", "<plist><string>&x;</string></plist>"},
      {"not XML", "hello"},
      {"empty document", ""},
      {"empty plist", "<plist></plist>"},
      {"two values", "<plist><true/><false/></plist>"},
      {"text after the document", "<plist><true/></plist>x"},
      {"second document element", "<plist><true/></plist><plist/>"},
      {"plist inside a value", "<plist><array><plist/></array></plist>"},
      {"unknown element", "<plist><thing/></plist>"},
      {"key outside a dictionary", "<plist><key>a</key></plist>"},
      {"value without a key", "<plist><dict><string>x</string></dict></plist>"},
      {"key without a value", "<plist><dict><key>a</key></dict></plist>"},
      {"two keys in a row", "<plist><dict><key>a</key><key>b</key><true/></dict></plist>"},
      {"text in a dictionary", "<plist><dict>x</dict></plist>"},
      {"element inside a string", "<plist><string><true/></string></plist>"},
      {"text inside true", "<plist><true>yes</true></plist>"},
      {"empty integer", "<plist><integer></integer></plist>"},
      {"integer with letters", "<plist><integer>12a</integer></plist>"},
      {"hexadecimal integer", "<plist><integer>0x10</integer></plist>"},
      {"integer above 2^64-1", "<plist><integer>18446744073709551616</integer></plist>"},
      {"integer below -2^63", "<plist><integer>-9223372036854775809</integer></plist>"},
      {"real that is no number", "<plist><real>abc</real></plist>"},
      {"date that does not exist", "<plist><date>2023-02-29T00:00:00Z</date></plist>"},
      {"date without a zone", "<plist><date>2023-02-01T00:00:00</date></plist>"},
      {"base64 cut short", "<plist><data>YWJ</data></plist>"},
      {"base64 with too much padding", "<plist><data>Y===</data></plist>"},
      {"base64 after padding", "<plist><data>YQ==YQ==</data></plist>"},
      {"base64 with a stray character", "<plist><data>YW!j</data></plist>"},
      {"unclosed element", "<plist><array><true/></plist>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.doc);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().starts_with("invalid property list: ")) << v.error();
  }
  EXPECT_TRUE(readable(doctype + "<plist><string>&amp;</string></plist>"));
}

// A dict start tag with n empty attributes a0 to a(n-1): n = 2 gives <dict a0="" a1=""/>, and
// 200000 makes one tag of more than a megabyte.
std::string attributes(std::size_t n) {
  std::string doc = "<plist version=\"1.0\"><dict";
  for (std::size_t i = 0; i < n; ++i) doc += " a" + std::to_string(i) + "=\"\"";
  return doc + "/></plist>";
}

// Expat holds a whole start tag, comment or processing instruction before any handler sees
// it. What it may hold is bounded, while text and data of any length stream through.
TEST(PlistParse, TheXmlReaderHoldsLittleWhateverTheDocument) {
  // big is 3 MiB; base64 is 4 MiB of four-character groups, which decode to 3 MiB at three bytes
  // for every four characters.
  const std::string big(3 << 20, 'x');
  std::string base64;
  for (std::size_t i = 0; i < (4 << 20) / 4; ++i) base64 += "eHh4";
  const std::string too_much = "invalid property list: more than the XML reader may hold at once";
  const std::string attribute = "invalid property list: unexpected attribute";
  // Markup the reader must hold whole, such as a tag, comment or processing instruction, is
  // refused past the bound, while strings, data and white space of the same size pass. Any
  // attribute other than version on plist is refused with its own message, however small.
  struct Case {
    const char* name;
    std::string doc;
    std::string error;  // empty: readable
  } cases[] = {
      {"two hundred thousand attributes on one element", attributes(200000), too_much},
      {"an attribute value of 3 MiB", "<plist><dict a=\"" + big + "\"/></plist>", too_much},
      {"a comment of 3 MiB", "<plist><!--" + big + "--><true/></plist>", too_much},
      {"a processing instruction of 3 MiB", "<plist><?pi " + big + "?><true/></plist>", too_much},
      {"an element name of 3 MiB", "<plist><" + big + "/></plist>", too_much},
      {"an attribute on a value", "<plist><dict a=\"\"/></plist>", attribute},
      {"an attribute beside the version", "<plist version=\"1.0\" xmlns=\"x\"><true/></plist>", attribute},
      {"a string of 3 MiB", "<plist><string>" + big + "</string></plist>", ""},
      {"3 MiB of data", "<plist><data>" + base64 + "</data></plist>", ""},
      {"3 MiB of white space between values", "<plist><array>" + std::string(3 << 20, ' ') + "<true/></array></plist>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string scratch = c.doc;
    // Each document goes through parse and, on a copy, through parse_in_place; both must give the
    // same outcome and the same message.
    for (auto v : {parse(c.doc), parse_in_place(scratch)}) {
      EXPECT_EQ(v.has_value() ? "" : v.error(), c.error);
    }
  }
}

// Read in place, text and data are decoded into the document's own bytes and the value
// borrows them; it is the value that reading the untouched document gives, whatever the
// document's encoding, and however far its decoded text would outgrow its bytes.
TEST(PlistParse, XmlReadInPlaceGivesTheSameValueFromTheDocumentsOwnBytes) {
  // Builds a UTF-16LE document: the byte-order mark FF FE, each ASCII character followed by a zero
  // byte, and cjk copies of U+4E00 written as 00 4E, each of which becomes three UTF-8 bytes.
  auto utf16 = [](const std::string& ascii_head, std::size_t cjk, const std::string& ascii_tail) {
    std::string doc = "\xFF\xFE";
    auto add = [&](const std::string& text) {
      for (char c : text) doc += std::string{c, '\0'};
    };
    add(ascii_head);
    for (std::size_t i = 0; i < cjk; ++i) doc += "\x00\x4E";
    add(ascii_tail);
    return doc;
  };
  // Latin-1 E9 becomes two UTF-8 bytes, so that text decodes larger than its source. The last case
  // spans the reader's pieces and ends with a reference to the largest code point, U+10FFFF, and a
  // CR LF that XML reads as a lone LF.
  struct Case {
    const char* name;
    std::string doc;
  } cases[] = {
      {"every kind of value", test::read_file(test::source_path("tests/bundle/fixtures/values.xml"))},
      // Each byte of the first string decodes to two, which would overwrite the second
      // string and the text that the reader has yet to see.
      {"Latin-1 text that grows as it is decoded",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><array><string>" + std::string(300000, '\xE9') +
           "</string><string>after</string><data>YWZ0ZXI=</data></array></plist>"},
      {"UTF-16 text that grows as it is decoded",
       utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><array><string>", 300000,
             "</string><string>after</string></array></plist>")},
      {"data and text across the reader's pieces",
       "<plist><array><data>" + std::string(1 << 20, 'A') + "</data><string>" + std::string(1 << 20, 's') +
           "&amp;&#x10FFFF;\r\n</string></array></plist>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read_only = parse(c.doc);
    ASSERT_TRUE(read_only.has_value()) << read_only.error();
    // parse_in_place overwrites the bytes it reads, so it gets its own copy and read_only's
    // document stays untouched.
    std::string scratch = c.doc;
    auto in_place = parse_in_place(scratch);
    ASSERT_TRUE(in_place.has_value()) << in_place.error();
    EXPECT_TRUE(in_place.value() == read_only.value());
  }

  // The first case is read again so that scratch outlives the value; the three values checked must
  // all point into scratch.
  std::string scratch = cases[0].doc;
  auto in_place = parse_in_place(scratch);
  ASSERT_TRUE(in_place.has_value());
  for (const char* key : {"ascii", "data", "unicode"}) {
    SCOPED_TRACE(key);
    std::string_view bytes = in_place.value().find(key)->bytes();
    EXPECT_GE(bytes.data(), scratch.data());
    EXPECT_LE(bytes.data() + bytes.size(), scratch.data() + scratch.size());
  }
}

TEST(ReadRecord, ReportsDuplicateThenMissingFieldsAndSkipsOthers) {
  struct Case {
    const char* name;
    Value dict;
    std::string error;  // empty: accepted
  } cases[] = {
      {"all present with extras", Value::dict({{"x", Value::dict()}, {"a", Value::boolean(true)}, {"x", Value::boolean(false)}, {"b", Value::boolean(true)}}), ""},
      {"first missing", Value::dict({{"b", Value::boolean(true)}}), "missing field `a`"},
      {"both missing: listed order decides", Value::dict(), "missing field `a`"},
      {"duplicate before missing", Value::dict({{"b", Value::boolean(true)}, {"b", Value::boolean(true)}}), "duplicate field `b`"},
      {"not a dictionary", Value::array(), "invalid type: expected a dictionary"},
  };
  // taken counts callback calls, and the callback accepts every field it is given.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    int taken = 0;
    // Fields are listed as a then b; x, though repeated, is not listed and is skipped without
    // complaint.
    auto read = read_record(c.dict, {"a", "b"}, [&](std::size_t, Value&) {
      ++taken;
      return ok();
    });
    // Duplicates are checked before missing fields: with b twice and a absent the error names b,
    // and with both absent the first listed, a, is named.
    EXPECT_EQ(read.has_value() ? "" : read.error(), c.error);
    if (c.error.empty()) {
      // On success each listed field is handed to the callback once, so two calls.
      EXPECT_EQ(taken, 2);
    }
  }
}

}  // namespace
}  // namespace vorle::plist
