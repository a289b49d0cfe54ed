/*
 * Checks the UTF-8 helpers against fixed examples: validation and mending of ill-formed bytes,
 * counting and skipping by characters rather than bytes, the simple lowercase mapping across
 * scripts and planes, and membership in the White_Space property.
 */
#include "qv-diag/utf8.h"

#include <gtest/gtest.h>

namespace qv::utf8 {
namespace {

TEST(Utf8, ValidityAndMending) {
  struct Case {
    std::string in;
    bool valid;
    std::string mended;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"日本 ✓ 😀", true, "日本 ✓ 😀"},
      {"a\x80z", false, "a\uFFFDz"},                            // lone continuation byte
      {"a\xC3", false, "a\uFFFD"},                              // truncated at the end
      {"\xC0\xAF", false, "\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82x", false, "\uFFFDx"},                          // maximal subpart becomes one U+FFFD
      {std::string("nul\0ok", 6), true, std::string("nul\0ok", 6)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid(c.in), c.valid) << c.in;
    EXPECT_EQ(make_valid(c.in), c.mended) << c.in;
    // Whatever the input, the mended text must itself validate.
    EXPECT_TRUE(valid(make_valid(c.in)));
  }
}

TEST(Utf8, CountsAndSkipsCharactersNotBytes) {
  // é takes two bytes, so a byte count would give 6 here.
  EXPECT_EQ(count("héllo"), 5u);
  EXPECT_EQ(count("日本語"), 3u);
  EXPECT_EQ(skip("日本語", 1), "本語");
  EXPECT_EQ(skip("héllo", 2), "llo");
  // Skipping more characters than the text holds gives empty text rather than failing.
  EXPECT_EQ(skip("ab", 5), "");
  EXPECT_EQ(skip("abc", 0), "abc");
}

TEST(Utf8, SimpleLowercaseMapping) {
  // The simple mapping keeps one character for one character, so U+0130 lowers to plain i with no
  // combining dot.
  const std::pair<std::string, std::string> cases[] = {
      {"DESKTOP-7Q2", "desktop-7q2"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"ДМИТРИЙ", "дмитрий"},
      {"\u212A", "k"},       // Kelvin sign
      {"\u0130", "i"},       // capital I with dot: simple mapping
      {"STRAẞE", "straße"},  // capital sharp s
      {"日本", "日本"},
      {"\U00010400", "\U00010428"},  // Deseret, outside the basic plane
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower(in), out) << in;
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\u0085', U'\u00A0', U'\u2003', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // These look blank or act as separators, but none of them has the White_Space property.
  for (char32_t c : {U'a', U'_', U'\u180E', U'\u200B', U'\uFEFF'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace qv::utf8
