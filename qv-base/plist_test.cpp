/*
 * Tests for the property-list readers and writer. Fixture files stored in both XML and binary form
 * must decode to equal values, and the XML writer must reproduce their bytes. Tables of
 * hand-written XML and plain-text inputs check what each reader accepts and refuses. The `Binary`
 * builder assembles binary lists byte by byte, so trailer fields, rare encodings and hostile
 * layouts can be tested without fixture files. The small helpers keep expected values short:
 * `dict` goes through `from_entries`, and `u` and `i` build Integers.
 */
#include "qv-base/plist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

using qv::plist::Array;
using qv::plist::Data;
using qv::plist::Date;
using qv::plist::Dictionary;
using qv::plist::Integer;
using qv::plist::kMaxDepth;
using qv::plist::Real;
using qv::plist::Uid;
using qv::plist::Value;

// Reads the whole file as raw bytes. A missing file records a test failure but still returns an
// empty string, so the caller goes on and fails again when the empty input is read.
std::string fixture(const std::string& name) {
  const std::string path = std::string(QV_SOURCE_DIR) + "/qv-base/testdata/plist/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A view over the string's own storage. It is valid only while `s` lives, so callers pass named
// locals rather than temporaries.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Expected values are built through `from_entries`, so a repeated key collapses the same way the
// readers collapse it.
Dictionary dict(std::vector<Dictionary::Entry> entries) { return Dictionary::from_entries(std::move(entries)); }

// `u(18446744073709551615u)` has no signed form, and `i(-1)` is negative, so the two helpers cover
// the whole range of Integer.
Integer u(std::uint64_t v) { return Integer::from_unsigned(v); }
Integer i(std::int64_t v) { return Integer::from_signed(v); }

// Decodes `s` with `read` and returns the value, failing the test on an error.
template <class Read>
Value ok(Read read, const std::string& s) {
  // `read` is any callable that takes the string. On failure the message shows both the error text
  // and the input. The placeholder string returned then also fails the caller's comparison.
  auto v = read(s);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text()) << "\n" << s;
  return v ? *v : Value("<error>");
}

// Wraps the overloaded `read` so it can be passed to `ok` as one callable. The string_view
// argument selects the text overload.
qv::expected<Value, qv::plist::Error> read_any(const std::string& s) { return qv::plist::read(std::string_view(s)); }

constexpr const char* kFixtures[] = {"scalars", "integers", "dates", "nested", "unicode",
                                     "data",    "reals",    "many",  "shared"};

// Every fixture that Python wrote in both forms decodes to the same value from each, through the form
// detection too, and survives our own XML writer.
TEST(Plist, PythonFixturesAgreeAcrossForms) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    // Each fixture name has an XML twin and a binary twin.
    const std::string xml = fixture(std::string(name) + ".xml"), bin = fixture(std::string(name) + ".bplist");
    auto from_xml = qv::plist::read_xml(xml);
    auto from_bin = qv::plist::read_binary(bytes(bin));
    ASSERT_TRUE(from_xml) << from_xml.error().text();
    ASSERT_TRUE(from_bin) << from_bin.error().text();
    EXPECT_EQ(*from_xml, *from_bin);
    // `bin` converts to string_view, not to a span of bytes, so this checks that the text overload
    // also spots the "bplist00" header.
    EXPECT_EQ(*qv::plist::read(bin), *from_bin);
    EXPECT_EQ(*qv::plist::read(xml), *from_xml);

    // Writes the value decoded from the binary form, so the XML writer is checked against input it
    // did not produce itself.
    auto written = qv::plist::write_xml(*from_bin);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*qv::plist::read_xml(*written), *from_bin);
    // Python's writer lays XML out as Apple's does; only reals are spelt differently ("1.0" for our "1").
    if (std::string(name) != "reals") {
      EXPECT_EQ(*written, xml);
    }
  }
}

TEST(Plist, PythonFixtureValues) {
  const Value ints = *qv::plist::read_binary(bytes(fixture("integers.bplist")));
  // Pairs on each side of a width boundary: 255/256, 65535/65536, 2^32-1/2^32 and 2^63-1/2^63,
  // then 2^64-1 and the negative limits of each width.
  const Array expected_ints = {u(0),
                               u(1),
                               u(255),
                               u(256),
                               u(65535),
                               u(65536),
                               u(4294967295u),
                               u(4294967296u),
                               u(9223372036854775807u),
                               u(9223372036854775808u),
                               u(18446744073709551615u),
                               i(-1),
                               i(-128),
                               i(-129),
                               i(-32768),
                               i(-2147483648),
                               i(std::numeric_limits<std::int64_t>::min())};
  EXPECT_EQ(ints, Value(expected_ints));
  // Index 10 is 2^64-1, which has no signed form. Index 11 is -1, which has no unsigned form.
  EXPECT_EQ(ints.as_array()->at(10).as_integer()->as_signed(), std::nullopt);
  EXPECT_EQ(ints.as_array()->at(11).as_integer()->as_unsigned(), std::nullopt);

  const Value dates = *qv::plist::read_binary(bytes(fixture("dates.bplist")));
  // -63113904000 and 252423993599 are the first and last whole seconds the writer accepts; see the
  // date cases further down.
  const Array expected_dates = {Date{0},           Date{-978307200},   Date{-1},          Date{730902896},
                                Date{-3182198399}, Date{-63113904000}, Date{252423993599}};
  EXPECT_EQ(dates, Value(expected_dates));

  const Value text = *qv::plist::read_binary(bytes(fixture("unicode.bplist")));
  const Dictionary& d = *text.as_dictionary();
  EXPECT_EQ(*d.find("Emoji")->as_string(), "phone \xF0\x9F\x93\xB1 and \xF0\x9F\x98\x80");
  EXPECT_EQ(*d.find("\xE3\x82\xAD\xE3\x83\xBC")->as_string(), "unicode key");
  EXPECT_EQ(*d.find("Markup")->as_string(), "a < b && c > d \"quoted\" 'single'");

  const Value reals = *qv::plist::read_xml(fixture("reals.xml"));
  const Array& r = *reals.as_array();
  // The checks below depend on the fixture's element order. 5e-324 is the smallest subnormal
  // double, so it must come back exactly rather than flushed to zero. NaN is tested with isnan
  // because it never equals itself as a plain double.
  EXPECT_TRUE(std::signbit(r[1].as_real()->value));
  EXPECT_EQ(r[6].as_real()->value, 5e-324);
  EXPECT_EQ(r[7].as_real()->value, HUGE_VAL);
  EXPECT_EQ(r[8].as_real()->value, -HUGE_VAL);
  EXPECT_TRUE(std::isnan(r[9].as_real()->value));

  const Value uid = *qv::plist::read_binary(bytes(fixture("uid.bplist")));
  // The Uids need one byte, two bytes (300) and more than four bytes (4294967301), so several
  // stored widths are read.
  const Value expected_uid =
      dict({{"$top", dict({{"root", Uid{1}}})}, {"$objects", Array{"$null", Uid{0}, Uid{300}, Uid{4294967301u}}}});
  EXPECT_EQ(uid, expected_uid);
  // The XML form spells a Uid as a one-key dictionary, which reads back as the Uid.
  EXPECT_EQ(*qv::plist::read_xml(*qv::plist::write_xml(uid)), uid);
}

TEST(Plist, WriterLayout) {
  // Keys go in out of order on purpose: the second "MessageType" insert must keep the key's first
  // position, so it still comes out first.
  Dictionary inner;
  inner.insert_or_assign("n", Integer::from_signed(-5));
  Dictionary top;
  top.insert_or_assign("MessageType", "Listen");
  top.insert_or_assign("Nested", Array{Value(std::move(inner)), Value(Array{}), Value(Dictionary{}), true});
  // Exercises escaping. &, < and > become entities; carriage return and byte 1 become numeric
  // references; tab and newline stay literal.
  top.insert_or_assign("Text", "a&b <c> \r\x01\t\n");
  top.insert_or_assign("Real", Real{0.5});
  top.insert_or_assign("Uid", Uid{7});
  top.insert_or_assign("MessageType", "ListDevices");  // replaced in place
  EXPECT_EQ(*qv::plist::write_xml(top),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>MessageType</key>\n"
            "\t<string>ListDevices</string>\n"
            "\t<key>Nested</key>\n"
            "\t<array>\n"
            "\t\t<dict>\n"
            "\t\t\t<key>n</key>\n"
            "\t\t\t<integer>-5</integer>\n"
            "\t\t</dict>\n"
            "\t\t<array/>\n"
            "\t\t<dict/>\n"
            "\t\t<true/>\n"
            "\t</array>\n"
            "\t<key>Text</key>\n"
            "\t<string>a&amp;b &lt;c&gt; &#13;&#1;\t\n</string>\n"
            "\t<key>Real</key>\n"
            "\t<real>0.5</real>\n"
            "\t<key>Uid</key>\n"
            "\t<dict>\n"
            "\t\t<key>CF$UID</key>\n"
            "\t\t<integer>7</integer>\n"
            "\t</dict>\n"
            "</dict>\n"
            "</plist>\n");
  // The escaped control characters come back unchanged.
  EXPECT_EQ(*qv::plist::read(*qv::plist::write_xml(top)), Value(top));
}

TEST(Plist, WriterDatesAndFailures) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Rounding is toward minus infinity: 0.9 gives the reference second, and -0.5 gives the second
  // before it. The last two cases are the writer's outer limits.
  const Case cases[] = {
      {0.9, "2001-01-01T00:00:00Z"},  // whole seconds, rounded down
      {-0.5, "2000-12-31T23:59:59Z"},
      {-63113904000.0, "0001-01-01T00:00:00Z"},
      {252423993599.999, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto xml = qv::plist::write_xml(Date{c.seconds});
    ASSERT_TRUE(xml);
    EXPECT_NE(xml->find(std::string("<date>") + c.text + "</date>"), std::string::npos) << c.seconds;
  }
  // Just outside the range: -63113904000.5 floors to one second before year 1, 252423993600.0 is
  // the first second after year 9999, and NaN and infinity have no year. Wrapping the date in an
  // Array shows the error passes up from a nested value.
  for (double bad : {-63113904000.5, 252423993600.0, std::nan(""), HUGE_VAL}) {
    auto xml = qv::plist::write_xml(Array{Date{bad}});
    ASSERT_FALSE(xml) << bad;
    EXPECT_EQ(xml.error().text(), qv::plist::kDateOutOfRange);
  }

  // A UTF-8 lead byte with no continuation byte, once in a value and once in a key.
  EXPECT_FALSE(qv::plist::write_xml(Value(std::string("bad \xC3"))));
  EXPECT_FALSE(qv::plist::write_xml(dict({{"\xFF", true}})));

  // Starts at one array, and the loop adds kMaxDepth-1 more, giving exactly kMaxDepth levels. Both
  // the writer and the reader accept that depth.
  Value deep = Array{};
  for (std::size_t d = 1; d < kMaxDepth; ++d) deep = Array{std::move(deep)};
  EXPECT_TRUE(qv::plist::write_xml(deep));
  EXPECT_TRUE(qv::plist::read_xml(*qv::plist::write_xml(deep)));
  // One level more, kMaxDepth+1 in all, is refused. On failure `append_xml` must leave `out` as it
  // was.
  deep = Array{std::move(deep)};
  std::string out = "kept";
  EXPECT_FALSE(qv::plist::append_xml(out, deep));
  EXPECT_EQ(out, "kept");
}

TEST(Plist, XmlReader) {
  struct Case {
    const char* xml;
    Value expected;
  };
  // Accepted leniencies: a byte-order mark, a declaration, comments and an internal DTD subset
  // around the root; spaces and a hex prefix in integers (0x1F gives 31); CRLF and lone CR turned
  // into LF; "-0" read as unsigned 0; base64 with whitespace or missing padding. CF$UID becomes a
  // Uid only when its value is an unsigned integer.
  const Case cases[] = {
      {"<string>bare root</string>", "bare root"},
      {"\xEF\xBB\xBF<?xml version='1.0'?><!-- c --><!DOCTYPE plist [ <!ENTITY x \"y\"> ]>\n"
       "<plist version=\"1.0\"><integer> 0x1F </integer></plist><!-- after -->",
       u(31)},
      {"<string>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x1F4F1;<![CDATA[<raw&>]]><!--x-->z</string>",
       "<>&\"'AB\xF0\x9F\x93\xB1<raw&>z"},
      {"<string>a\r\nb\rc</string>", "a\nb\nc"},
      {"<string/>", ""},
      {"<dict><key/><true></true><key>a</key><false/></dict>", dict({{"", true}, {"a", false}})},
      {"<integer>-9223372036854775808</integer>", i(std::numeric_limits<std::int64_t>::min())},
      {"<integer>18446744073709551615</integer>", u(18446744073709551615u)},
      {"<integer>+7</integer>", u(7)},
      {"<integer>-0</integer>", u(0)},
      {"<real>-1.25e3</real>", Real{-1250}},
      {"<real>+Infinity</real>", Real{HUGE_VAL}},
      {"<date>2001-01-01T00:01:00Z</date>", Date{60}},
      {"<data> AQ\nI= </data>", Data{1, 2}},
      {"<data>AQID</data>", Data{1, 2, 3}},
      {"<data>AQ</data>", Data{1}},
      // A repeated key keeps its first place and takes its last value.
      {"<dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
       "<key>a</key><integer>3</integer></dict>",
       dict({{"a", u(3)}, {"b", u(2)}})},
      {"<dict><key>CF$UID</key><integer>9</integer></dict>", Uid{9}},
      {"<dict><key>CF$UID</key><integer>-9</integer></dict>", dict({{"CF$UID", i(-9)}})},
      {"<dict><key>CF$UID</key><string>9</string></dict>", dict({{"CF$UID", "9"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(qv::plist::read_xml, c.xml), c.expected) << c.xml;

  // Refused inputs. 18446744073709551616 is 2^64 and -9223372036854775809 is one below -2^63. 2023
  // has no 29 February, year 0000 is outside 1..9999, and a single base64 character cannot make a
  // byte. A second root, trailing junk and raw control bytes are refused too.
  const char* bad[] = {
      "",
      "<plist version=\"1.0\"/>",
      "<plist></plist>",
      "<string>unterminated",
      "<string>a</strin>",
      "<string>a<b/></string>",
      "<string>&bogus;</string>",
      "<string>&#xD800;</string>",
      "<string>&#x110000;</string>",
      "<string>\x01</string>",
      "<string>\xC3</string>",
      "<integer></integer>",
      "<integer>18446744073709551616</integer>",
      "<integer>-9223372036854775809</integer>",
      "<integer>12a</integer>",
      "<real>1e999</real>",
      "<real>abc</real>",
      "<date>2023-02-29T00:00:00Z</date>",
      "<date>0000-01-01T00:00:00Z</date>",
      "<date>2023-01-01 00:00:00Z</date>",
      "<data>A</data>",
      "<data>AQ==AQ==</data>",
      "<data>A*</data>",
      "<true>x</true>",
      "<dict><key>a</key></dict>",
      "<dict><string>a</string></dict>",
      "<dict>text</dict>",
      "<key>a</key>",
      "<set/>",
      "<array><string>a</string>",
      "<string>a</string><string>b</string>",
      "<string>a</string> junk",
      "<!-- unterminated",
      "<string attr>a</string>",
  };
  for (const char* xml : bad) {
    auto v = qv::plist::read_xml(xml);
    EXPECT_FALSE(v) << xml;
  }
  // Errors say where.
  EXPECT_EQ(qv::plist::read_xml("<dict>\n<key>a</key>\n<bogus/></dict>").error().text(),
            "xml: line 3: unknown element <bogus>");
}

// Wraps `leaf` in `n` copies of `open` and `close`; for example, nest("(", ")", "", 2) gives
// "(())".
std::string nest(std::string_view open, std::string_view close, std::string_view leaf, std::size_t n) {
  std::string s;
  for (std::size_t k = 0; k < n; ++k) s += open;
  s += leaf;
  for (std::size_t k = 0; k < n; ++k) s += close;
  return s;
}

TEST(Plist, NestingIsBounded) {
  EXPECT_TRUE(qv::plist::read_xml(nest("<array>", "</array>", "", kMaxDepth)));
  EXPECT_FALSE(qv::plist::read_xml(nest("<array>", "</array>", "", kMaxDepth + 1)));
  // A Uid's dictionary is a leaf, so it may sit inside the deepest array.
  EXPECT_TRUE(qv::plist::read_xml(
      nest("<array>", "</array>", "<dict><key>CF$UID</key><integer>1</integer></dict>", kMaxDepth)));
  // An empty dictionary is a container, unlike a Uid's dictionary, so here it makes level
  // kMaxDepth+1.
  EXPECT_FALSE(qv::plist::read_xml(nest("<array>", "</array>", "<dict/>", kMaxDepth)));
  EXPECT_TRUE(qv::plist::read_text(nest("(", ")", "", kMaxDepth)));
  EXPECT_FALSE(qv::plist::read_text(nest("(", ")", "", kMaxDepth + 1)));
  // Each "{a=" opens one dictionary, so kMaxDepth+1 of them exceed the bound just as arrays do.
  EXPECT_FALSE(qv::plist::read_text(nest("{a=", ";}", "b", kMaxDepth + 1)));
  // Far deeper input fails without exhausting the stack.
  EXPECT_FALSE(qv::plist::read_xml(nest("<array>", "</array>", "", 100000)));
  EXPECT_FALSE(qv::plist::read_text(nest("(", ")", "", 100000)));
}

TEST(Plist, TextReader) {
  struct Case {
    const char* text;
    Value expected;
  };
  // The first case mixes bare words, quoted and single-quoted strings, hex data and empty
  // containers. A trailing comma in an array is allowed, and a repeated key keeps its last value.
  const Case cases[] = {
      {"{ a = b; \"c d\" = ( x, 'y', <0a0B 0c> ); empty = {}; list = (); }",
       dict(
           {{"a", "b"}, {"c d", Array{"x", "y", Data{0x0A, 0x0B, 0x0C}}}, {"empty", Dictionary{}}, {"list", Array{}}})},
      {"( one, two, )", Array{"one", "two"}},
      {"// comment\n/* block */ ( /* inside */ a // end\n )", Array{"a"}},
      {"path/to:file.name-1_$", "path/to:file.name-1_$"},
      {"\"\\n\\t\\\\\\\"\\q\\101\\U00e9\\UD83D\\UDE00\\341\\'\"", "\n\t\\\"qA\xC3\xA9\xF0\x9F\x98\x80\xC3\x86'"},
      {"'raw caf\xC3\xA9'", "raw caf\xC3\xA9"},
      // A strings file: pairs without braces; "key;" means key = key.
      {"greeting = \"hello\"; \"other key\" = (1); alone;",
       dict({{"greeting", "hello"}, {"other key", Array{"1"}}, {"alone", "alone"}})},
      {"{ k = 1; k = 2; }", dict({{"k", "2"}})},
      {"\xE2\x80\xA8 <> \xE2\x80\xA9", Data{}},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(qv::plist::read_text, c.text), c.expected) << c.text;

  // Refused inputs: a missing final semicolon, an unclosed brace, parenthesis or quote, an odd
  // number of hex digits or a non-hex digit, an unpaired surrogate, trailing junk, and a byte that
  // is not valid UTF-8.
  const char* bad[] = {
      "",
      "  // only a comment\n",
      "{ a = b }",
      "{ a = b;",
      "{ a b; }",
      "( a b )",
      "( a, ",
      "\"unterminated",
      "\"bad escape at end\\",
      "<0a0>",
      "<0g>",
      "<0a",
      "{ = b; }",
      "( a ) junk",
      "\"\\UD83D\"",
      "\"\\UDE00\"",
      "\"\\UD83Dx\"",
      "a = b",
      "@",
      "\"\xFF\"",
  };
  for (const char* text : bad) EXPECT_FALSE(qv::plist::read_text(text)) << text;
}

TEST(Plist, FormDetection) {
  // Leading whitespace before '<' still counts as XML.
  EXPECT_EQ(ok(read_any, "  <dict><key>a</key><string>b</string></dict>"), Value(dict({{"a", "b"}})));
  EXPECT_EQ(ok(read_any, "{ a = b; }"), Value(dict({{"a", "b"}})));
  // <hex> is plain-text data, not an XML element.
  EXPECT_EQ(ok(read_any, "<abcd>"), Value(Data{0xAB, 0xCD}));
  // A document that looks like XML gives the XML reader's error.
  EXPECT_EQ(qv::plist::read(std::string_view("<plist><bogus/></plist>")).error().text(),
            "xml: line 1: unknown element <bogus>");
  EXPECT_FALSE(qv::plist::read(std::string_view("")));
  // A bare "bplist00" goes to the binary reader and fails there; no other reader is tried.
  EXPECT_FALSE(qv::plist::read(std::string_view("bplist00")));
}

// ---------------------------------------------------------------------------------------------------------
// Hand-made binary lists

struct Binary {
  // Raw bytes of each object in order, so `top` and every reference are indexes into this list.
  std::vector<std::vector<std::uint8_t>> objects = {};
  std::uint64_t top = 0;
  unsigned ref_size = 1, offset_size = 2;
  // Overrides of trailer fields (when set).
  std::optional<std::uint64_t> num_objects = {}, table_offset = {};
  std::vector<std::uint64_t> offsets = {};  // when set, used instead of the real ones

  // Layout: the eight-byte header, then the objects back to back, then the offset table with
  // `offset_size` big-endian bytes per entry, then a 32-byte trailer. One six-byte object gives
  // offset 8, a table at 14 and 8+6+2+32 = 48 bytes.
  std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> real;
    for (const auto& o : objects) {
      real.push_back(out.size());
      out.insert(out.end(), o.begin(), o.end());
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t off : offsets.empty() ? real : offsets)
      for (unsigned k = offset_size; k-- > 0;) out.push_back(static_cast<std::uint8_t>(off >> (8 * k)));
    std::uint8_t trailer[32] = {};
    // Trailer byte 6 holds the offset width and byte 7 the reference width.
    trailer[6] = static_cast<std::uint8_t>(offset_size);
    trailer[7] = static_cast<std::uint8_t>(ref_size);
    // Then three big-endian 64-bit fields from byte 8: object count, top index and table offset.
    // Overrides let tests lie about each one.
    const std::uint64_t fields[] = {num_objects.value_or(objects.size()), top, table_offset.value_or(table)};
    for (int f = 0; f < 3; ++f)
      for (int k = 0; k < 8; ++k) trailer[8 + 8 * f + k] = static_cast<std::uint8_t>(fields[f] >> (56 - 8 * k));
    out.insert(out.end(), std::begin(trailer), std::end(trailer));
    return out;
  }
};

// The bytes live in `data` only for the call, so the result must not point into them.
qv::expected<Value, qv::plist::Error> read(const Binary& b) {
  const auto data = b.build();
  return qv::plist::read_binary(data);
}

TEST(Plist, BinaryReaderAcceptsTheFormsPythonDoesNotWrite) {
  // 128-bit integers whose high half extends the sign, single-precision reals, 3-byte offsets, extended
  // counts and a Uid of 16 bytes with zero high bytes.
  std::vector<std::uint8_t> neg128 = {0x14};
  // Marker 0x14 is a 16-byte integer. All ones except a final 0xFE is -2 in two's complement, with
  // the high half only extending the sign.
  for (int k = 0; k < 16; ++k) neg128.push_back(k < 8 ? 0xFF : (k == 15 ? 0xFE : 0xFF));
  std::vector<std::uint8_t> uid16 = {0x8F};
  // Marker 0x8F holds a 16-byte Uid whose only nonzero byte is the last, giving Uid 3.
  for (int k = 0; k < 16; ++k) uid16.push_back(k == 15 ? 3 : 0);
  // Array marker 0xA5 lists references 1..5. The string 0x5F gives its length through a following
  // one-byte integer object (0x10, 2). 0x61 is one UTF-16 unit.
  Binary b{.objects = {{0xA5, 1, 2, 3, 4, 5},
                       neg128,
                       {0x22, 0x3F, 0xC0, 0x00, 0x00},
                       uid16,
                       {0x5F, 0x10, 0x02, 'h', 'i'},
                       {0x61, 0x00, 0xE9}},
           .offset_size = 3};
  EXPECT_EQ(*read(b), Value(Array{i(-2), Real{1.5}, Uid{3}, "hi", "\xC3\xA9"}));
}

TEST(Plist, BinaryReaderRefusesHostileInput) {
  const std::vector<std::uint8_t> hello = {0x55, 'h', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* what;
    Binary b;
  };
  // A 16-byte integer whose high half is 1 and low half 0, that is 2^64, beyond every range
  // Integer holds.
  std::vector<std::uint8_t> too_big_int = {0x14, 0, 0, 0, 0, 0, 0, 0, 1};
  too_big_int.resize(17, 0);
  std::vector<Case> cases = {
      {"array holding itself", {.objects = {{0xA1, 0}}}},
      {"cycle through two arrays", {.objects = {{0xA1, 1}, {0xA1, 0}}}},
      {"reference past the objects", {.objects = {{0xA1, 5}}}},
      {"offset past the objects", {.objects = {hello}, .offsets = {4000}}},
      {"offset into the header", {.objects = {hello}, .offsets = {3}}},
      {"top object out of range", {.objects = {hello}, .top = 1}},
      {"object count larger than the table", {.objects = {hello}, .num_objects = 1000}},
      {"object count that overflows", {.objects = {hello}, .num_objects = 0x2000000000000000ull}},
      {"table offset past the end", {.objects = {hello}, .table_offset = 1u << 30}},
      {"table offset that overflows", {.objects = {hello}, .table_offset = ~0ull}},
      {"no objects", {.objects = {hello}, .num_objects = 0}},
      {"reference size 0", {.objects = {hello}, .ref_size = 0}},
      {"offset size 9", {.objects = {hello}, .offset_size = 9}},
      {"string longer than the data", {.objects = {{0x5F, 0x10, 0xFF, 'a'}}}},
      {"UTF-16 count overflowing the size",
       {.objects = {{0x6F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}}},
      {"negative 8-byte count", {.objects = {{0x4F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}}},
      {"array count larger than the data", {.objects = {{0xAF, 0x12, 0x7F, 0xFF, 0xFF, 0xFF, 0}}}},
      {"dictionary count that doubles past 2^64", {.objects = {{0xDF, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 1}}}},
      {"non-ASCII byte in an ASCII string", {.objects = {{0x52, 'a', 0xC3}}}},
      {"lone surrogate", {.objects = {{0x61, 0xD8, 0x3D}}}},
      {"128-bit integer out of range", {.objects = {too_big_int}}},
      {"null object", {.objects = {{0x00}}}},
      {"fill object", {.objects = {{0x0F}}}},
      {"set", {.objects = {{0xC1, 1}, hello}}},
      {"dictionary key that is no string", {.objects = {{0xD1, 1, 1}, {0x10, 1}}}},
      {"truncated double", {.objects = {{0x23, 0, 0}}}},
  };
  for (const auto& c : cases) EXPECT_FALSE(read(c.b)) << c.what;
  // Forty zero bytes lack the "bplist00" header.
  EXPECT_FALSE(qv::plist::read_binary(std::vector<std::uint8_t>(40, 0)));

  // Deep chains stop at the nesting bound.
  Binary chain;
  // Each array holds one reference to the next object, so kMaxDepth+1 arrays sit above the string.
  // References are one byte, hence the assertion that fewer than 256 objects exist.
  for (std::size_t k = 0; k < kMaxDepth + 1; ++k) chain.objects.push_back({0xA1, static_cast<std::uint8_t>(k + 1)});
  chain.objects.push_back(hello);
  chain.ref_size = 1;
  ASSERT_LT(chain.objects.size(), 256u);
  EXPECT_EQ(read(chain).error().text(), "binary: nested too deeply");
  // Dropping the first array and renumbering, so object k again points to k+1, leaves exactly
  // kMaxDepth arrays, which is accepted. The last object, the string, has no reference to rewrite.
  chain.objects.erase(chain.objects.begin());
  for (std::size_t k = 0; k + 1 < chain.objects.size(); ++k) chain.objects[k][1] = static_cast<std::uint8_t>(k + 1);
  EXPECT_TRUE(read(chain));

  // Shared references may not multiply a small list into a huge tree: 40 levels of arrays that each
  // hold the next level twice describe 2^40 leaves in a few hundred bytes.
  Binary bomb;
  // Object k is an array that refers twice to object k+1, so the 41 objects would expand to 2^40
  // copies of the final string.
  for (int k = 0; k < 40; ++k)
    bomb.objects.push_back({0xA2, static_cast<std::uint8_t>(k + 1), static_cast<std::uint8_t>(k + 1)});
  bomb.objects.push_back(hello);
  EXPECT_EQ(read(bomb).error().text(), "binary: expands beyond its size");
}

}  // namespace
