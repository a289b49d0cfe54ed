/*
 * Unit tests for the JSON reader and writer. They check tables of inputs against error kinds and
 * offsets, numeric kinds, order-preserving objects, depth limits, escaping in both directions,
 * float layout, streaming and pretty output, and round trips of canonical texts. The table loops
 * use SCOPED_TRACE, so a failure names its case.
 */
#include "qv-base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace qv::json {
namespace {

using namespace std::string_literals;

// One malformed input, with the error kind and byte offset that parse must report for it.
struct ErrorCase {
  std::string text;
  ParseErrorKind kind;
  std::size_t offset;
};

// Offsets are the index of the faulting byte, or the input size when the input ran out: "[1," ends
// at 3, and "{}\n{}" reports 3, the start of the second value.
TEST(JsonParse, ErrorsByKind) {
  // Strings built with the s suffix keep embedded NUL bytes: a NUL after a complete value is
  // TrailingCharacters, while a NUL alone is Syntax at 0.
  const ErrorCase cases[] = {
      {"", ParseErrorKind::EndOfInput, 0},
      {" \r\n", ParseErrorKind::EndOfInput, 3},
      {"[1,", ParseErrorKind::EndOfInput, 3},
      {R"({"a":)", ParseErrorKind::EndOfInput, 5},
      {R"("abc)", ParseErrorKind::EndOfInput, 4},
      {"nul", ParseErrorKind::EndOfInput, 3},
      {"\"a\xC3", ParseErrorKind::EndOfInput, 3},  // cut inside a character
      {R"({"cmd":"hello"} x)", ParseErrorKind::TrailingCharacters, 16},
      {"{}x", ParseErrorKind::TrailingCharacters, 2},
      {"123x", ParseErrorKind::TrailingCharacters, 3},
      {"[1]]", ParseErrorKind::TrailingCharacters, 3},
      {"truefalse", ParseErrorKind::TrailingCharacters, 8},
      {R"({} "unterminated)", ParseErrorKind::TrailingCharacters, 16},
      {"{}\n{}", ParseErrorKind::TrailingCharacters, 3},
      {"{}\0x"s, ParseErrorKind::TrailingCharacters, 2},  // the reader's lexer takes NUL for the end
      {"[1] \0"s, ParseErrorKind::TrailingCharacters, 4},
      {"1\0"s, ParseErrorKind::TrailingCharacters, 1},
      {"[1,]", ParseErrorKind::Syntax, 3},
      {"[1 2]", ParseErrorKind::Syntax, 3},
      {R"({"a" 1})", ParseErrorKind::Syntax, 5},
      {"{a:1}", ParseErrorKind::Syntax, 1},
      {"'a'", ParseErrorKind::Syntax, 0},
      {"[01]", ParseErrorKind::Syntax, 2},
      {"+1", ParseErrorKind::Syntax, 0},
      {".5", ParseErrorKind::Syntax, 0},
      {"1.x", ParseErrorKind::Syntax, 2},
      {"NaN", ParseErrorKind::Syntax, 0},
      {"/* note */ 1", ParseErrorKind::Syntax, 0},
      {"\"tab\there\"", ParseErrorKind::Syntax, 4},  // control characters must be escaped
      {R"("\x")", ParseErrorKind::Syntax, 2},
      {R"("\ud800")", ParseErrorKind::Syntax, 7},  // lone surrogate escape
      {"\0"s, ParseErrorKind::Syntax, 0},
      {"\xEF\xBB\xBF{}", ParseErrorKind::Syntax, 0},  // byte order mark
      {"\"a\xFF\"", ParseErrorKind::InvalidUtf8, 2},
      {"\"\xC3\x28\"", ParseErrorKind::InvalidUtf8, 2},
      {"\"\xC0\xAF\"", ParseErrorKind::InvalidUtf8, 1},          // overlong
      {"\"\xED\xA0\x80\"", ParseErrorKind::InvalidUtf8, 2},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", ParseErrorKind::InvalidUtf8, 2},  // above U+10FFFF
      {"1e400", ParseErrorKind::NumberOutOfRange, 4},
      {"[-1e400]", ParseErrorKind::NumberOutOfRange, 6},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto result = parse(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().to_string();
    EXPECT_EQ(result.error().offset, c.offset) << result.error().to_string();
  }
}

// The "[1,]" case shows that only the "expected" tail of nlohmann's message is kept, without its
// prefix or the last-read excerpt.
TEST(JsonParse, ErrorTexts) {
  EXPECT_EQ(parse("{} x").error().to_string(), "trailing characters at byte 3");
  EXPECT_EQ(parse("").error().to_string(), "unexpected end of input at byte 0");
  EXPECT_EQ(parse("[1,]").error().to_string(), "unexpected ']'; expected '[', '{', or a literal at byte 3");
  EXPECT_EQ(parse("\"\xFF\"").error().to_string(), "invalid UTF-8 in string at byte 1");
  // The raw input is not quoted back.
  EXPECT_EQ(parse("tru\xFF").error().message, "invalid literal");
}

// Leading and trailing JSON white space is accepted. With allow_trailing, reading stops after the
// first value, so "{} x" yields an empty object.
TEST(JsonParse, WhiteSpaceAroundTheValue) {
  const auto v = parse(" \t\r\n{\"cmd\":\"hello\"}\r\n");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(*v, Value(Object{{"cmd", "hello"}}));
  // Only when asked for is anything allowed after the value.
  const auto lenient = parse("{} x", {.allow_trailing = true});
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(*lenient, Value(Object{}));
}

// Each case checks the kind as well as the value: "-0" must be Int 0 while "-0.0" stays a Double
// with its sign bit, and integers past 64 bits fall back to doubles.
TEST(JsonParse, IntegersStayApartFromFloats) {
  struct Case {
    std::string_view text;
    Value expected;
    Type type;
  };
  // 9007199254740993 stays exact as Int, while the same digits with ".0" round to the double
  // 9007199254740992.
  const Case cases[] = {
      {"0", Value(0), Type::Int},
      {"-0", Value(0), Type::Int},
      {"42", Value(42), Type::Int},
      {"1.0", Value(1.0), Type::Double},
      {"1e2", Value(100.0), Type::Double},
      {"1E+2", Value(100.0), Type::Double},
      {"-0.0", Value(-0.0), Type::Double},
      {"-1.5e-3", Value(-0.0015), Type::Double},
      {"9223372036854775807", Value(INT64_MAX), Type::Int},
      {"9223372036854775808", Value(std::uint64_t{1} << 63), Type::UInt},
      {"18446744073709551615", Value(UINT64_MAX), Type::UInt},
      {"-9223372036854775808", Value(INT64_MIN), Type::Int},
      // Integers beyond 64 bits become doubles.
      {"18446744073709551616", Value(18446744073709551616.0), Type::Double},
      {"-9223372036854775809", Value(-9223372036854775808.0), Type::Double},
      {"1e-400", Value(0.0), Type::Double},
      {"5e-324", Value(5e-324), Type::Double},
      {"0.1", Value(0.1), Type::Double},
      {"1.7976931348623157e308", Value(1.7976931348623157e308), Type::Double},
      {"2.2250738585072011e-308", Value(2.2250738585072011e-308), Type::Double},
      {"9007199254740993", Value(9007199254740993), Type::Int},
      {"9007199254740993.0", Value(9007199254740992.0), Type::Double},  // ties to even
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(*v, c.expected);
  }
}

// Value(5u) is stored as Int, so it equals Value(5) and as_i64 gives 5; UINT64_MAX is stored as
// UInt and has no int64 form.
TEST(JsonValue, NumberAccessors) {
  const Value u64_max(UINT64_MAX);
  EXPECT_EQ(u64_max.as_u64(), UINT64_MAX);
  EXPECT_EQ(u64_max.as_i64(), std::nullopt);
  const Value minus_one(-1);
  EXPECT_EQ(minus_one.as_i64(), -1);
  EXPECT_EQ(minus_one.as_u64(), std::nullopt);
  // A small unsigned value is the same value as the signed one.
  EXPECT_EQ(Value(5u), Value(5));
  EXPECT_EQ(Value(5u).as_i64(), 5);
  // A float is never an integer, even when whole.
  const Value one(1.0);
  EXPECT_FALSE(one.is_integer());
  EXPECT_EQ(one.as_i64(), std::nullopt);
  EXPECT_EQ(one.as_u64(), std::nullopt);
  EXPECT_EQ(one.as_double(), 1.0);
  EXPECT_EQ(minus_one.as_double(), -1.0);
  EXPECT_EQ(Value("1").as_double(), std::nullopt);
  EXPECT_EQ(Value(true).as_i64(), std::nullopt);
  EXPECT_NE(Value(0.0), Value(-0.0));
  // Int 1 and Double 1.0 hold different alternatives, so they are unequal.
  EXPECT_NE(Value(1), Value(1.0));
}

// find returns the first of two "b" members, while the object keeps all three members in input
// order.
TEST(JsonParse, ObjectsKeepOrderAndDuplicates) {
  const auto v = parse(R"({"b":1,"a":{"x":null},"b":[true,false,"s"]})");
  ASSERT_TRUE(v.has_value());
  const Object& o = *v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(*v->find("b"), Value(1));  // the first of two
  EXPECT_TRUE(v->find("a")->find("x")->is_null());
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(Value(Array{}).find("a"), nullptr);
  EXPECT_EQ(o[2].value, Value(Array{true, false, "s"}));
}

// Wraps inner in levels copies of open and close: nested(2, "[", "1", "]") gives "[[1]]".
std::string nested(std::size_t levels, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < levels; ++i) s += close;
  return s;
}

// 127 arrays parse, and the 128th bracket, at index 127, fails. Each object level {"a": takes 5
// bytes, so 127 levels put the inner [] at depth 128 and at offset 127 * 5 = 635.
TEST(JsonParse, DepthLimit) {
  EXPECT_TRUE(parse(nested(127, "[", "1", "]")).has_value());

  const auto arrays = parse(nested(128, "[", "", "]"));
  ASSERT_FALSE(arrays.has_value());
  EXPECT_EQ(arrays.error().kind, ParseErrorKind::TooDeep);
  EXPECT_EQ(arrays.error().offset, 127u);
  EXPECT_EQ(arrays.error().to_string(), "nesting deeper than 127 levels at byte 127");

  EXPECT_TRUE(parse(nested(126, R"({"a":)", "{}", "}")).has_value());  // 127 levels of objects
  const auto objects = parse(nested(127, R"({"a":)", "[]", "}"));
  ASSERT_FALSE(objects.has_value());
  EXPECT_EQ(objects.error().kind, ParseErrorKind::TooDeep);
  EXPECT_EQ(objects.error().offset, 127u * 5);

  // Far deeper input fails the same way, without recursion.
  EXPECT_EQ(parse(std::string(1'000'000, '[')).error().kind, ParseErrorKind::TooDeep);
  EXPECT_TRUE(parse("[[]]", {.max_depth = 2}).has_value());
  EXPECT_EQ(parse("[[[]]]", {.max_depth = 2}).error().kind, ParseErrorKind::TooDeep);
  // max_depth 0 rejects every container but still accepts a scalar.
  EXPECT_TRUE(parse("7", {.max_depth = 0}).has_value());
}

TEST(JsonParse, StringEscapes) {
  const auto v = parse(R"("\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00 é")");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(*v->as_string(), "\"\\/\b\f\n\r\t\0\u00e9\u20ac\U0001F600 \u00e9"s);
}

// Each case checks both directions: writing gives the exact text, and parsing it returns the
// original bytes. '/' is not escaped, and 0x7F and well-formed UTF-8 pass through unchanged.
TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\0\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f \u00e9 \u2192 \U0001F600", "\"\x7f \u00e9 \u2192 \U0001F600\""},
      {"say \"hi\"\nbye", R"("say \"hi\"\nbye")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(to_string(Value(c.in)), c.out);
    EXPECT_EQ(*parse(c.out)->as_string(), c.in);
  }
  // Ill-formed UTF-8 (an ANSI code page text, a cut character) is written as U+FFFD, one per maximal
  // subpart, in strings and keys alike, so that the output always parses.
  const Case lossy[] = {
      {"Zugriff verweigert: \xC4nderung", "\"Zugriff verweigert: \uFFFDnderung\""},
      {"\xFF\"", "\"\uFFFD\\\"\""},
      {"cut \xE2\x80", "\"cut \uFFFD\""},
      {"\xED\xA0\x80\xC3\xA9", "\"\uFFFD\uFFFD\uFFFD\u00e9\""},
      {"\xC0\xAF/", "\"\uFFFD\uFFFD/\""},
  };
  // The same text goes in as key and as value, both come out with the same replacements, and the
  // result must parse.
  for (const Case& c : lossy) {
    SCOPED_TRACE(c.out);
    std::string out;
    Writer(out).begin_object().key(c.in).string(c.in).end_object();
    EXPECT_EQ(out, "{" + std::string(c.out) + ":" + std::string(c.out) + "}");
    EXPECT_TRUE(parse(out));
  }
}

// Each text is what append_double writes, and parsing it must give the same bits back. The
// boundaries mark the layout switches: 1e15 stays plain while 1e16 takes an exponent, and 1e-5
// stays plain while 1e-6 does not.
TEST(JsonWrite, Floats) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1.23e-5, "0.0000123"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e16"},
      {9223372036854775808.0, "9.223372036854776e18"},
      {1.2345e20, "1.2345e20"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1.7976931348623157e308, "-1.7976931348623157e308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(Value(c.value)), c.text);
    const auto back = parse(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Value(c.value));
  }
  // Non-finite values have no JSON form and are written as null.
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(to_string(Value(d)), "null");
  }
}

// The extremes of both integer kinds are written exactly.
TEST(JsonWrite, IntegersAndLiterals) {
  EXPECT_EQ(to_string(Value(Array{INT64_MIN, INT64_MAX, UINT64_MAX, 0, true, false, nullptr})),
            "[-9223372036854775808,9223372036854775807,18446744073709551615,0,true,false,null]");
}

// Mixes nested objects, arrays, an infinity written as null and a raw fragment. Commas must appear
// only between siblings, and empty containers must close as [] and {}.
TEST(JsonWrite, StreamingKeepsKeysInTheOrderWritten) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  w.begin_object()
      .key("type")
      .string("error")
      .key("reason")
      .begin_object()
      .key("code")
      .string("resolver_port_busy")
      .key("port")
      .u64(53)
      .end_object()
      .key("list")
      .begin_array()
      .i64(-1)
      .f64(std::numeric_limits<double>::infinity())
      .raw(R"({"pre":"made"})")
      .begin_array()
      .end_array()
      .begin_object()
      .end_object()
      .end_array()
      .key("a")
      .boolean(false)
      .key("z")
      .null()
      .end_object();
  EXPECT_EQ(out, R"({"type":"error","reason":{"code":"resolver_port_busy","port":53},)"
                 R"("list":[-1,null,{"pre":"made"},[],{}],"a":false,"z":null})");
}

// In Pretty layout, empty containers stay on one line while non-empty ones put each element on its
// own line, and a top-level scalar gets no newline.
TEST(JsonWrite, Pretty) {
  const Value v(Object{
      {"app", "1.0.0"},
      {"contact", Object{}},
      {"environment", Object{{"A", "x"}, {"b", "y\n"}}},
      {"format", 1},
      {"log", Array{}},
      {"timeline", Array{"one", Array{1, 2.5}, Object{{"k", nullptr}}}},
  });
  EXPECT_EQ(to_string(v, Layout::Pretty),
            "{\n"
            "  \"app\": \"1.0.0\",\n"
            "  \"contact\": {},\n"
            "  \"environment\": {\n"
            "    \"A\": \"x\",\n"
            "    \"b\": \"y\\n\"\n"
            "  },\n"
            "  \"format\": 1,\n"
            "  \"log\": [],\n"
            "  \"timeline\": [\n"
            "    \"one\",\n"
            "    [\n"
            "      1,\n"
            "      2.5\n"
            "    ],\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_string(Value(Array{}), Layout::Pretty), "[]");
  EXPECT_EQ(to_string(Value("top"), Layout::Pretty), "\"top\"");
  EXPECT_EQ(*parse(to_string(v, Layout::Pretty)), v);
}

// Sorting by key puts "Zed" before the lower-case keys and the two-byte UTF-8 key last; the writer
// keeps that order.
TEST(JsonWrite, ByteOrderSortingIsTheCallers) {
  Object o{{"running", "1"}, {"kind", "2"}, {"app", "3"}, {"Zed", "4"}, {"\xC3\xA9", "5"}};
  std::ranges::stable_sort(o, {}, &Member::key);
  EXPECT_EQ(to_string(Value(o)), "{\"Zed\":\"4\",\"app\":\"3\",\"kind\":\"2\",\"running\":\"1\",\"\xC3\xA9\":\"5\"}");
}

TEST(JsonRoundTrip, CanonicalTextsReadAndWriteBackUnchanged) {
  for (std::string_view text : {
           R"({"type":"ok"})",
           R"({"type":"hello","protocol":6,"version":"1.0.0"})",
           R"([null,true,false,0,-1,18446744073709551615,1.5,-0.0,1e-7,"\u0001\u001f",{"a":{"a":[]}}])",
           R"({"dup":1,"dup":2})",
       }) {
    const auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(to_string(*v), text);
  }
}

}  // namespace
}  // namespace qv::json
