#include "qv-diag/regex.h"

#include <gtest/gtest.h>
#include <pcre2.h>

#include <vector>

namespace qv::regex {
namespace {

std::vector<std::string> find_all(std::string_view pattern, std::string_view text, std::uint32_t limit = kMatchLimit) {
  auto re = Regex::compile(pattern);
  EXPECT_TRUE(re.has_value()) << pattern;
  std::vector<std::string> found;
  if (!re) return found;
  Matches m(*re, text, limit);
  for (;;) {
    auto next = m.next();
    EXPECT_TRUE(next.has_value()) << pattern;
    if (!next || !*next) break;
    found.emplace_back(text.substr(m.match().start, m.match().end - m.match().start));
  }
  return found;
}

using Found = std::vector<std::string>;

// Where the dialect differs from PCRE2's defaults, the dialect wins.
TEST(RegexDialect, AnchorsClassesAndFlags) {
  struct Case {
    const char* pattern;
    std::string text;
    Found expected;
  };
  const Case cases[] = {
      // "$" without m: the very end only, not before a final line feed.
      {"a$", "a\n", {}},
      {"a$", "a", {"a"}},
      {"(?m)a$", "a\nb a\n", {"a", "a"}},
      {"(?m)a$", "a\r\n", {}},  // not before a carriage return
      {"(?m)^x", "x\nx\rx", {"x", "x"}},
      // \w: letters, marks, decimal digits and connector punctuation of any script; not other numbers.
      {"\\w+", "é\u0301‿٣_z", {"é\u0301‿٣_z"}},
      {"\\w", "²½", {}},
      {"[\\w.]+", "a.\u0301b", {"a.\u0301b"}},
      {"[^\\w]", "a\u0301!", {"!"}},
      // \d: any decimal digit, not other numbers.
      {"\\d+", "12٣४²", {"12٣४"}},
      // \s: the White_Space property.
      {"\\s", "a\u0085b\u3000c\u180Ed", {"\u0085", "\u3000"}},
      {"[^\\s]+", "a\u180Eb c", {"a\u180Eb", "c"}},
      // \b around marks and at the edges of the text.
      {"\\bb", "a\u0301b b", {"b"}},
      {"\\bab\\b", "ab", {"ab"}},
      {"\\bab\\b", "xab é ab ab_", {"ab"}},
      // Case-insensitive matching with Unicode simple case folding.
      {"(?i)σοφια", "ΣΟΦΙΑ", {"ΣΟΦΙΑ"}},
      {"(?i)k", "\u212A", {"\u212A"}},
      {"(?i)ä", "Ä", {"Ä"}},
      // Leftmost-first alternation, one-character look-behind, lazy repetition.
      {"a|ab", "ab", {"a"}},
      {"(?<=\\p{L})'(?=\\p{L})", "O'Brien 'x", {"'"}},
      {"'.*?'", "'a' 'b'", {"'a'", "'b'"}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_all(c.pattern, c.text), c.expected) << c.pattern << " on " << c.text;
}

// \b is spelled out with one look-around where the character on one side is known to be a word
// character, with two elsewhere; both must give the dialect's meaning.
TEST(RegexDialect, WordBoundaryInEveryPosition) {
  struct Case {
    const char* pattern;
    std::string text;
    Found expected;
  };
  const Case cases[] = {
      {"\\b[0-9a-f]{4}\\b", "\u0301abcd 1234 abcd\u0301 abcd_ ‿abcd abcd", {"1234", "abcd"}},
      {"\\b(?:ab|cd)\\b", "ab cd\u0301 ²ab", {"ab", "ab"}},
      {"\\b(\\d{1,3})\\.", "1. a2. ٣.", {"1.", "٣."}},
      {"\\b[0-9]?-", "a- 1-", {"-", "1-"}},
      {"\\b(?:|a)-", "b- -", {"-"}},
      {"x\\b", "x xy x\u0301 x", {"x", "x"}},
      {"a[0-9]?\\b", "a- a1 ab", {"a", "a1"}},
      {"-\\b", "-a -", {"-"}},
      {"[a-z]{2}\\b|\\bq", "ab q", {"ab", "q"}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_all(c.pattern, c.text), c.expected) << c.pattern << " on " << c.text;
}

TEST(RegexDialect, EmptyMatchesAdvanceByOneCharacter) { EXPECT_EQ(find_all("x*", "aé"), (Found{"", "", ""})); }

TEST(RegexDialect, EscapeMatchesTheTextLiterally) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain-name", "plain-name"},
      {"a\tb", "a\tb"},  // no special character: unchanged, the tab stays as it is
      {"a.b", "a\\.b"},
      {"tab\there.", "tab\\there\\."},
      {"#$()*+.?[\\]^{|}", "\\#\\$\\(\\)\\*\\+\\.\\?\\[\\\\\\]\\^\\{\\|\\}"},
      {"line\n\r.", "line\\n\\r\\."},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(escape(text), escaped);
    EXPECT_EQ(find_all(escape(text), "<" + text + ">"), Found{text}) << text;
  }
}

TEST(RegexDialect, InvalidPatternsAndTextsAreErrors) {
  EXPECT_FALSE(Regex::compile("(unclosed").has_value());
  EXPECT_FALSE(Regex::compile("\xff").has_value());
  auto re = Regex::compile("a");
  ASSERT_TRUE(re.has_value());
  Matches m(*re, "a\xff");
  EXPECT_FALSE(m.next().has_value());
  EXPECT_FALSE(m.next().has_value());
}

TEST(RegexDialect, MatchLimitIsAnError) {
  auto re = Regex::compile("(?:a|a)*c");
  ASSERT_TRUE(re.has_value());
  const std::string text = std::string(40, 'a') + "b c";
  Matches m(*re, text);
  const auto next = m.next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().code, PCRE2_ERROR_MATCHLIMIT);
  EXPECT_FALSE(next.error().display().empty());

  // A lower limit stops searches that the default lets through.
  const std::string lazy = "'" + std::string(300, 'x') + "'";
  EXPECT_EQ(find_all("'[^\\n]*?'", lazy).size(), 1u);
  auto quoted = Regex::compile("'[^\\n]*?'");
  ASSERT_TRUE(quoted.has_value());
  Matches limited(*quoted, lazy, 50);
  EXPECT_FALSE(limited.next().has_value());
}

TEST(RegexDialect, GroupsThatTookNoPartAreAbsent) {
  auto re = Regex::compile("(a)|(b)");
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ(re->capture_count(), 2u);
  Matches m(*re, "b");
  ASSERT_TRUE(m.next().value());
  EXPECT_FALSE(m.group(1).has_value());
  EXPECT_EQ(m.group(2), (Span{0, 1}));
  EXPECT_FALSE(m.group(7).has_value());
}

}  // namespace
}  // namespace qv::regex
