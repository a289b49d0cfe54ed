/*
 * Checks the UTF-8 helpers against fixed inputs: well-formed and ill-formed sequences with their
 * lossy replacements, cutting and skipping by scalar values, Unicode trimming, ASCII case folding,
 * simple lowercasing and White_Space membership. Most tests run a table of cases and name the
 * input in each failure message.
 */
#include "qv-base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qv::text::ascii_iequal;
using qv::text::cut_scalars;
using qv::text::decode_lossy;
using qv::text::is_valid_utf8;
using qv::text::trim;

TEST(Text, ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  // The expected outputs hold one U+FFFD per maximal subpart. A truncated sequence is one subpart,
  // but a byte rejected by the second-byte range starts a new one, so the overlong, surrogate and
  // too-large inputs give one replacement per byte.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x93\xB1", true, "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x93\xB1"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two bad bytes
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xE2\x80", false, "\xEF\xBF\xBD"},      // truncated at the end: one maximal subpart
      {"\xE2\x80x", false, "\xEF\xBF\xBDx"},    // truncated before ASCII
      {"\xF0\x9F\x93", false, "\xEF\xBF\xBD"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  // Both checks run on every case, so the validity and the lossy output of each input are tested
  // together.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(decode_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Text, CutByScalarValues) {
  // The four characters are 1, 2, 4 and 1 bytes long; cutting at 3 ends after the four-byte
  // character, never inside it.
  const std::string s = "a\xC3\xA9\xF0\x9F\x93\xB1z";  // a é 📱 z
  EXPECT_EQ(cut_scalars(s, 0), "");
  EXPECT_EQ(cut_scalars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(cut_scalars(s, 3), "a\xC3\xA9\xF0\x9F\x93\xB1");
  EXPECT_EQ(cut_scalars(s, 99), s);
  EXPECT_EQ(qv::text::count_scalars(s), 4u);
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\r\n x y \n"), "x y");
  // Each of these is a multi-byte White_Space character, trimmed from the start or the end.
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, line separator
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");           // zero width space is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(qv::text::trim_start(" a "), "a ");
  EXPECT_EQ(qv::text::trim_end(" a "), " a");
}

TEST(Text, SkipsScalarValuesNotBytes) {
  // Each character here is three bytes, so skipping one scalar drops three bytes.
  EXPECT_EQ(qv::text::skip_scalars("日本語", 1), "本語");
  EXPECT_EQ(qv::text::skip_scalars("héllo", 2), "llo");
  EXPECT_EQ(qv::text::skip_scalars("ab", 5), "");
  EXPECT_EQ(qv::text::skip_scalars("abc", 0), "abc");
}

TEST(Text, AsciiCaseInsensitiveEquality) {
  EXPECT_TRUE(ascii_iequal("Content-Length", "content-length"));
  EXPECT_TRUE(ascii_iequal("", ""));
  EXPECT_FALSE(ascii_iequal("close", "closed"));
  EXPECT_FALSE(ascii_iequal("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
  // The two bytes differ by 0x20 like a case pair, so this checks that folding stays within A–Z.
  EXPECT_FALSE(ascii_iequal("[", "{"));                // 0x5B and 0x7B are not letters
}

TEST(Text, SimpleLowercaseMapping) {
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
  // Covers mappings outside the ASCII fast path, one four-byte character, and a character with no
  // mapping that must come back unchanged.
  for (const auto& [in, out] : cases) EXPECT_EQ(qv::text::to_lower(in), out) << in;
}

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\u0085', U'\u00A0', U'\u2003', U'\u3000'}) {
    EXPECT_TRUE(qv::text::is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Characters that look blank or invisible but lack the property must be rejected.
  for (char32_t c : {U'a', U'_', U'\u180E', U'\u200B', U'\uFEFF'}) {
    EXPECT_FALSE(qv::text::is_white_space(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
